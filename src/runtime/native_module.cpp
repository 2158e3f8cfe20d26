// nuvra_core._native: registers the runtime's types once per process.
#include "runtime/childserver.h"
#include "runtime/file_writes.h"
#include "runtime/listening.h"
#include "runtime/module.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "The kit's shared runtime types.";
  m.attr("native_function") = py::handle(reinterpret_cast<PyObject*>(nuvra::function_type()));
  m.attr("native_coroutine") = py::handle(reinterpret_cast<PyObject*>(nuvra::coroutine_type()));
  for (auto kind : {nuvra::ErrorKind::kBase, nuvra::ErrorKind::kValue, nuvra::ErrorKind::kType,
                    nuvra::ErrorKind::kKey, nuvra::ErrorKind::kRuntime, nuvra::ErrorKind::kTimeout,
                    nuvra::ErrorKind::kConnection, nuvra::ErrorKind::kNotImplemented,
                    nuvra::ErrorKind::kFileNotFound}) {
    py::handle cls = nuvra::error_class(kind);
    m.attr(cls.attr("__name__")) = cls;
  }
  m.def("raise_descriptor_limit", &nuvra::raise_descriptor_limit,
        "Raises the soft limit on open descriptors to the hard one, as the servers do at start.");
  m.def("tied_to_parent", &nuvra::tied_to_parent, py::arg("command"),
        "The command run through the exec step that ties it to this process's life (on the main "
        "thread; elsewhere as given).");
  nuvra::bind_file_writes(m);
}
