// nuvra_core.orchestration.agent.squadset: AgentGroup, an ordered pair of agents carried as one unit.
#include <string>

#include "runtime/hooks.h"
#include "runtime/module.h"

namespace {

constexpr const char* kIncomplete = "AgentGroup needs at least 2 agents";

struct Names {
  nuvra::Name first{"first_agent"}, second{"second_agent"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::list pair(py::handle first, py::handle second) {
  py::list out;
  out.append(first);
  out.append(second);
  return out;
}

py::list members(py::object self) { return pair(self.attr(names().first), self.attr(names().second)); }

std::string name_of(py::handle agent) { return nuvra::name_text(agent.attr("get_name")(), "agent name"); }

std::string get_name(py::object self) {
  py::object first = self.attr(names().first);
  py::object second = self.attr(names().second);
  if (!py::bool_(first) || !py::bool_(second)) nuvra::plain_error(kIncomplete);
  return "sg-[" + name_of(first) + "," + name_of(second) + "]";
}

// Printing an incomplete group names what is missing instead of failing the log line.
py::object text_form(py::object self) {
  const bool has_first = py::bool_(self.attr(names().first));
  const bool has_second = py::bool_(self.attr(names().second));
  if (has_first && has_second) return self.attr("get_name")();
  const char* missing = !has_first && !has_second ? "both agents" : (has_first ? "second agent" : "first agent");
  return py::str(std::string("AgentGroup (missing ") + missing + ")");
}

nuvra::Task init(py::object self) {
  py::object first = self.attr(names().first);
  py::object second = self.attr(names().second);
  if (first.is_none() || second.is_none()) nuvra::plain_error(kIncomplete);
  co_await first.attr("init")();
  co_await second.attr("init")();
  co_return py::none();
}

py::object from_json(py::module_ m, py::object data) {
  if (py::len(data) < 2) nuvra::plain_error("AgentGroup Json needs at least 2 agents");
  py::object agent = nuvra::import("nuvra_core.orchestration.agent.agent", "Agent");
  py::object first = agent.attr("from_json")(data[py::int_(0)]);
  py::object second = agent.attr("from_json")(data[py::int_(1)]);
  return m.attr("AgentGroup")(first, second);
}

}  // namespace

NUVRA_MODULE(squadset, m) {
  m.doc() = "AgentGroup: an ordered pair of agents.";
  nuvra::HookMaker hooks(m, "AgentGroup");
  nuvra::Class(m, "AgentGroup")
      .doc("An ordered pair of agents, a first and a second member, carried as one unit.")
      .init({"self", "first_agent=None", "second_agent=None"},
            [](py::object self, py::object first, py::object second) {
              self.attr("id") = py::str(nuvra::import("uuid", "uuid4")());
              self.attr(names().first) = first;
              self.attr(names().second) = second;
            })
      .attr("init", hooks.hook("init", {"self"}, init, "Initialises the first member, then the second."))
      .method("__enter__", {"self"}, [](py::object self) { return self; })
      .method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"},
              [](py::object, py::object, py::object, py::object) {})
      .method("to_list", {"self"}, members)
      .method("get_first_agent", {"self"}, [](py::object self) { return self.attr(names().first); })
      .method("get_second_agent", {"self"}, [](py::object self) { return self.attr(names().second); })
      .method("set_first_agent", {"self", "first_agent"},
              [](py::object self, py::object agent) { self.attr(names().first) = agent; })
      .method("set_second_agent", {"self", "second_agent"},
              [](py::object self, py::object agent) { self.attr(names().second) = agent; })
      .method("get_agents", {"self"}, members)
      .method("get_name", {"self"}, get_name)
      .method("__str__", {"self"}, text_form)
      .method("__repr__", {"self"}, text_form)
      .method("to_json", {"self"},
              [](py::object self) {
                py::object first = self.attr(names().first).attr("to_json")();
                return pair(first, self.attr(names().second).attr("to_json")());
              })
      .attr("from_json",
            hooks.static_method("from_json", {"data: list"}, [m](py::object data) { return from_json(m, data); }))
      .build();
}
