#include "runtime/implementations.h"

#include "runtime/function.h"

namespace nuvra {

void resolve_text_implementation(py::handle owner) {
  static const Name kImpl("impl_cls"), kDeps("deps");
  py::object impl = owner.attr(kImpl);
  if (!py::isinstance<py::str>(impl)) return;
  if (impl.attr("startswith")("http").cast<bool>()) {
    owner.attr(kDeps) = py::list();
    return;
  }
  py::tuple loaded = py::module_::import("nuvra_core.utils.addonkit").attr("load_from_path")(impl);
  owner.attr("impl_cls_module") = loaded[0];
  owner.attr(kImpl) = loaded[1];
  owner.attr(kDeps) = loaded[2];
}

}  // namespace nuvra
