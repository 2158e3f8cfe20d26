#include "runtime/implementations.h"

#include "runtime/function.h"
#include "runtime/module.h"

namespace nuvra {

Task resolve_text_implementation(py::object owner) {
  static const Name kImpl("impl_cls"), kDeps("deps");
  py::object impl = owner.attr(kImpl);
  if (!py::isinstance<py::str>(impl)) co_return py::none();
  if (truth(impl.attr("startswith")("http"))) {
    owner.attr(kDeps) = py::list();
    co_return py::none();
  }
  py::object load = py::module_::import("nuvra_core.utils.addonkit").attr("load_from_path");
  py::tuple loaded = co_await py::module_::import("asyncio").attr("to_thread")(load, impl);
  owner.attr("impl_cls_module") = loaded[0];
  owner.attr(kImpl) = loaded[1];
  owner.attr(kDeps) = loaded[2];
  co_return py::none();
}

}  // namespace nuvra
