// nuvra_core.networking.remote_agent.isolation_server.hostbody: ServerImpl, the remote agent of the
// isolation server: it fetches a teacher plug-in on make and forwards every hook to its instance.
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

// Runs a remote agent whose code is loaded on request: make fetches the plug-in, and the hooks are
// awaited on the instance it produced. The state is the five attributes named here, which start as
// None and are filled together by a successful make. reset replaces the instance with a new one of
// the same class, and close drops just the instance. So make has to come first, and after close a
// reset is enough to serve again.
const char* const kFields[] = {"remote_url", "impl_cls_module", "impl_cls", "impl_cls_instance", "deps"};

// Constructor arguments are accepted and ignored. Setting the fields to None lets later code test
// for "nothing made yet" instead of failing on a missing attribute.
void construct(py::object self, py::args, py::kwargs) {
  for (const char* field : kFields) self.attr(field) = py::none();
}

// Every field is assigned only once all steps succeeded: a failed make leaves the old agent whole,
// and a whole one takes the plug-in it replaces back (its modules, folder and environment).
nuvra::Task load(py::object self, py::object remote_url) {
  py::object addonkit = py::module_::import("nuvra_core.utils.addonkit");
  // The one await of this function comes before any assignment, so other calls on the loop keep
  // seeing the old agent until the new one is complete.
  py::tuple served = py::tuple(co_await addonkit.attr("_instance_from_url")(remote_url));
  // Read after the await, so if another make finished in the meantime, its plug-in is the one
  // replaced and discarded.
  py::object replaced = self.attr("impl_cls_module");
  self.attr("remote_url") = remote_url;
  self.attr("impl_cls_module") = served[0];
  self.attr("impl_cls") = served[1];
  // The loader's tuple is ordered module, class, deps, instance, which differs from the order of
  // kFields.
  self.attr("deps") = served[2];
  self.attr("impl_cls_instance") = served[3];
  // Nothing is discarded on the first make, nor when the loader hands back the very module already
  // in use, since that would remove the code now being served. Discarding comes last, once the
  // fields point to the new plug-in.
  if (!replaced.is_none() && !replaced.is(served[0])) addonkit.attr("_discard_plugin")(replaced);
  co_return py::none();
}

// The type is checked in a plain function, before the coroutine that fetches anything is created.
nuvra::Task make(py::object self, py::object remote_url) {
  nuvra::require_exact(remote_url, &PyUnicode_Type, "remote_url");
  return load(self, remote_url);
}

nuvra::Task renew_instance(py::object self) {
  py::object cls = self.attr("impl_cls");
  if (cls.is_none()) nuvra::type_error("'NoneType' object is not callable: no plug-in was made yet");
  // Built without arguments from the class already loaded, so nothing is fetched again. If the
  // constructor raises, the assignment does not happen and the previous instance stays.
  self.attr("impl_cls_instance") = cls();
  co_return py::none();
}

// The class, module and deps are kept, which is what allows a reset after close without another
// make.
nuvra::Task drop_instance(py::object self) {
  self.attr("impl_cls_instance") = py::none();
  co_return py::none();
}

// The name is kept as a bare pointer across the await, so callers must pass a string that outlives
// the call; the ones below pass literals. With no instance, the lookup on None raises
// AttributeError.
nuvra::Task forward(py::object self, const char* name, py::tuple args) {
  py::object result = co_await self.attr("impl_cls_instance").attr(name)(*args);
  co_return result;
}

nuvra::Task custom_action_space(py::object self) {
  py::object instance = self.attr("impl_cls_instance");
  // This hook is optional for a plug-in, so its absence yields None, which ServerBase reports as
  // no custom space. The same answer comes before make and after close, when the instance is None.
  if (!nuvra::has_attr(instance, "get_custom_action_space")) co_return py::none();
  py::object result = co_await instance.attr("get_custom_action_space")();
  co_return result;
}

}  // namespace

NUVRA_MODULE(hostbody, m) {
  m.doc() = "ServerImpl: serves a teacher plug-in fetched from an address.";
  m.attr("RemoteAgentServerNuvra") = nuvra::import("nuvra_core.networking", "RemoteAgentServerNuvra");
  m.attr("addonkit") = py::module_::import("nuvra_core.utils.addonkit");
  nuvra::Class(m, "ServerImpl", {m.attr("RemoteAgentServerNuvra")})
      .doc("The isolation server's agent: make fetches a plug-in, the hooks forward to its instance.")
      .init({"self", "*args", "**kwargs"}, construct)
      .method("make", {"self", "remote_url"}, make)
      .method("reset", {"self"}, renew_instance)
      .method("close", {"self"}, drop_instance)
      .method("filtered_sensor_space", {"self"},
              [](py::object self) { return forward(self, "filtered_sensor_space", py::tuple()); })
      .method("compute_action_mask", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object s, py::object a) {
                return forward(self, "compute_action_mask", py::make_tuple(s, a));
              })
      .method("compute_reward", {"self", "transformed_sensors", "action", "sim_reward"},
              [](py::object self, py::object s, py::object a, py::object r) {
                return forward(self, "compute_reward", py::make_tuple(s, a, r));
              })
      .method("compute_success_criteria", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object s, py::object a) {
                return forward(self, "compute_success_criteria", py::make_tuple(s, a));
              })
      .method("compute_termination", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object s, py::object a) {
                return forward(self, "compute_termination", py::make_tuple(s, a));
              })
      .method("transform_sensors", {"self", "sensors", "action"},
              [](py::object self, py::object s, py::object a) {
                // The first parameter is named sensors here, unlike in the other hooks. ServerBase
                // passes it by position, so the name does not matter to it.
                return forward(self, "transform_sensors", py::make_tuple(s, a));
              })
      .method("transform_action", {"self", "transformed_sensors", "action"},
              [](py::object self, py::object s, py::object a) {
                return forward(self, "transform_action", py::make_tuple(s, a));
              })
      .method("get_custom_action_space", {"self"}, custom_action_space)
      .build();
}
