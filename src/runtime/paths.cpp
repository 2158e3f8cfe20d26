/*
 * Judges a name by converting it to text and asking core::is_safe_path_name; it returns nothing,
 * so passing means that no exception was raised.
 */
#include "runtime/paths.h"

#include <string>

#include "runtime/core/path_names.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {

void require_path_name(py::handle name, std::string_view what) {
  // Checked first, so that the conversion below sees only str or its subclasses.
  if (!PyUnicode_Check(name.ptr()))
    type_error(std::string(what) + " must be str to name a path, not " + type_name(name));
  const std::string text = name_text(name, what);
  if (core::is_safe_path_name(text)) return;
  value_error(std::string(what) + " '" + text +
              "' cannot name a path inside a directory: the empty name, '.', '..', absolute names and path separators "
              "are refused");
}

}  // namespace nuvra
