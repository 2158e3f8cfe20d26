#include "runtime/packing.h"

#include <string>

#include "runtime/classes.h"
#include "runtime/once.h"
#include "runtime/text.h"

namespace nuvra {

bool is_compiled_cache(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "__pycache__") return true;
    if (end == path.size()) return part.ends_with(".pyc") || part.ends_with(".pyo");
    start = end + 1;
  }
  return false;
}

py::object copy_ignoring_caches() {
  return import("shutil", "ignore_patterns")("__pycache__", "*.pyc", "*.pyo");
}

py::object tar_filter_without_caches() {
  const auto& filter = once([] {
    return py::cpp_function([](py::object info) -> py::object {
      if (is_compiled_cache(str_text(info.attr("name")))) return py::none();
      return info;
    });
  });
  return filter;
}

}  // namespace nuvra
