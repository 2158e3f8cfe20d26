// The readiness probes and the wait that repeats them until a resource answers.
//
// The probes' connects block for up to their time-out, so they run on a worker thread while the
// event loop goes on with other creations and stops.
#include "nuvra_core/networking/wardenroot.h"

#include "runtime/argcheck.h"
#include "runtime/member_text.h"

namespace wardenroot {
namespace {

bool mark(py::handle target, const char* name) { return py::bool_(nuvra::attr_or(target, name, py::bool_(false))); }

py::object off_the_loop(py::object probe, py::object address) {
  return nuvra::import("asyncio", "to_thread")(std::move(probe), std::move(address));
}

nuvra::Task sim_is_port_opened(py::object self, py::object sim_id) {
  try {
    py::object target = self.attr("_get_sim")(sim_id);
    if (mark(target, "is_port_opened")) co_return true;
    py::object id = target.attr("get_id")();
    py::object address = target.attr("get_address")();
    if (id.is_none() || address.is_none()) co_return false;
    py::object opened =
        co_await off_the_loop(nuvra::import("nuvra_core.networking.wirekit", "is_port_opened"), address);
    target.attr("is_port_opened") = py::bool_(opened);
    co_return mark(target, "is_port_opened");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log_for(kError, sim_id, "Error checking if port is opened: " + nuvra::str_text(e.value()));
  }
  co_return false;
}

py::object protocol_probe(py::handle protocol) {
  const std::string name = nuvra::str_text(protocol);
  if (PyUnicode_Check(protocol.ptr()) && name == "http")
    return nuvra::import("nuvra_core.networking.hypertool", "is_available");
  if (PyUnicode_Check(protocol.ptr()) && name == "grpc")
    return nuvra::import("nuvra_core.networking.grpc", "is_channel_available");
  nuvra::plain_error("Unknown protocol: " + name);
}

nuvra::Task sim_is_connection_available(py::object self, py::object protocol, py::object sim_id) {
  try {
    py::object target = self.attr("_get_sim")(sim_id);
    if (mark(target, "is_connection_available")) co_return true;
    py::object id = target.attr("get_id")();
    py::object address = target.attr("get_address")();
    if (id.is_none() || address.is_none()) co_return false;
    const bool available = py::bool_(co_await off_the_loop(protocol_probe(protocol), address));
    if (available) target.attr("is_connection_available") = true;
    co_return available;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log_for(kError, sim_id, "Error checking if protocol is available: " + nuvra::str_text(e.value()));
  }
  co_return false;
}

// A kind whose servers speak one protocol of their own (`_probe_protocol`) is probed with it; the
// others with the target's protocol.
py::object probe_protocol(py::handle self) {
  py::object own = nuvra::attr_or(self, "_probe_protocol", py::none());
  return own.is_none() ? py::object(self.attr("config").attr("target").attr("protocol")) : own;
}

std::string shown(py::handle value) { return value.is_none() ? "None" : nuvra::member_text(value); }

nuvra::Task wait_sim_ready(py::object self, py::object sim_id, py::object timeout) {
  const long attempts = nuvra::whole_number(timeout, "timeout");
  const std::string kind = nuvra::str_text(self.attr("resource_name"));
  for (long n = 1; n <= attempts; ++n) {
    // A resource taken out of the registry meanwhile was stopped: waiting on would only time out.
    const bool registered = py::object(self.attr("sims")).contains(sim_id);
    py::object state = registered ? py::object(self.attr("sim_get_status")(sim_id)) : py::object(py::none());
    if (!registered || is_stop_status(state)) {
      log_for(kDebug, sim_id, nuvra::str_text(self.attr("resource_name")) + " stopped, stopping to wait for sim to be ready");
      co_return py::none();
    }
    py::object address = py::none();
    bool port_open = false, protocol_open = false;
    try {
      address = self.attr("sim_get_address")(sim_id);
      port_open = py::bool_(co_await self.attr("sim_is_port_opened")(sim_id));
      protocol_open = py::bool_(co_await self.attr("sim_is_connection_available")(probe_protocol(self), sim_id));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
    const std::string protocol = nuvra::str_text(probe_protocol(self));
    log_for(kInfo, sim_id,
            "Awaiting " + nuvra::str_text(self.attr("resource_name")) + " (" + std::to_string(n) + "/" + std::to_string(attempts) +
                ") - (status: " + shown(state) + ", address: " + nuvra::str_text(address) +
                ", port: " + (port_open ? "True" : "False") + ", is " + protocol +
                " open: " + (protocol_open ? "True" : "False") + ")");
    if (!address.is_none() && port_open && protocol_open) {
      self.attr("sim_set_status")(sim_id, status("SIM_STARTED"));
      co_return py::none();
    }
    co_await nuvra::import("asyncio", "sleep")(1);
  }
  const std::string line = "Timeout waiting for " + kind + " to be ready";
  log_for(kError, sim_id, line);
  nuvra::plain_error("[" + nuvra::str_text(sim_id) + "] " + line);
}

}  // namespace

void add_wait(nuvra::Class& c) {
  c.method("sim_is_port_opened", {"self", "sim_id: str"}, sim_is_port_opened)
      .method("sim_is_connection_available", {"self", "protocol: str", "sim_id: str"}, sim_is_connection_available)
      .method("wait_sim_ready", {"self", "sim_id: str", "timeout: int = 120"}, wait_sim_ready);
}

}  // namespace wardenroot
