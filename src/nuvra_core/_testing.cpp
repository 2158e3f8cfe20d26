// nuvra_core._testing: small native functions and classes that exercise the runtime in tests.
#include "runtime/blocking.h"
#include "runtime/closing.h"
#include "runtime/model_bases.h"
#include "runtime/module.h"
#include "runtime/stream_recovery.h"
#include "runtime/text.h"
#include "runtime/walks.h"

namespace {

// Records its own destruction, so a test can see a cancelled body unwind.
struct Guard {
  py::list log;
  ~Guard() {
    if (Py_IsInitialized()) log.append("destroyed");
  }
};

nuvra::Task add_async(long a, long b) { co_return a + b; }

nuvra::Task await_value(py::object awaitable) {
  py::object value = co_await awaitable;
  co_return value;
}

nuvra::Task sleep_then(double delay, py::object value) {
  co_await nuvra::import("asyncio", "sleep")(delay);
  co_return value;
}

nuvra::Task guarded_sleep(double delay, py::list log) {
  Guard guard{log};
  try {
    co_await nuvra::import("asyncio", "sleep")(delay);
  } catch (py::error_already_set& e) {
    if (e.matches(nuvra::import("asyncio", "CancelledError"))) log.append("cancelled");
    throw;
  }
  log.append("finished");
  co_return py::none();
}

nuvra::Task fail_after(double delay, std::string message) {
  co_await nuvra::import("asyncio", "sleep")(delay);
  nuvra::value_error(message);
  co_return py::none();
}

nuvra::Task chain(int depth) {
  if (depth == 0) co_return 0;
  py::object below = co_await chain(depth - 1);
  co_return nuvra::int_argument<int>(below, "depth") + 1;
}

// body(handle) with the handle held by a Closing, closed where the body returned.
py::object with_closing(py::object handle, py::object body) {
  nuvra::Closing closing(handle);
  py::object result = body(closing.get());
  closing.close();
  return result;
}

// Holds the only reference to a container while `callable` runs: what a native frame on a daemon
// thread looks like while it waits inside Python.
py::object hold_while_calling(py::object callable) {
  py::list held;
  held.append(py::dict());
  nuvra::call_blocking(callable);
  return held;
}

// A fresh native function whose body is a lambda coroutine: it reads its captures after a wait,
// while the caller may already have dropped the function.
py::object capturing_coroutine(py::object value, std::string suffix) {
  return nuvra::function(nuvra::FunctionSpec{.name = "capturing", .module = nuvra::import("nuvra_core", "_testing"),
                                             .params = {"delay"}},
                         [value, suffix](double delay) -> nuvra::Task {
                           co_await nuvra::import("asyncio", "sleep")(delay);
                           co_return py::make_tuple(value, suffix);
                         });
}

long counter_step(py::object self, long by) {
  long value = nuvra::int_argument<long>(self.attr("value"), "value") + by;
  self.attr("value") = value;
  return value;
}

}  // namespace

NUVRA_MODULE(_testing, m) {
  m.doc() = "Native fixtures for the runtime's tests.";
  nuvra::def(m, "add", {"a", "b"}, [](long a, long b) { return a + b; }, "Adds two integers.");
  nuvra::def(m, "describe", {"a", "b=2", "*args", "c", "d=4", "**kwargs"},
             [](py::object a, py::object b, py::args args, py::object c, py::object d, py::kwargs kwargs) {
               return py::make_tuple(a, b, args, c, d, kwargs);
             });
  nuvra::def(m, "only_positional", {"a", "/", "b=1"}, [](py::object a, py::object b) { return py::make_tuple(a, b); });
  nuvra::def(m, "fail", {"message"}, [](std::string message) { nuvra::value_error(message); });
  nuvra::def(m, "call_hook", {"obj", "name", "*args"}, [](py::object obj, std::string name, py::args args) {
    return obj.attr(name.c_str())(*args);
  });
  nuvra::def(m, "model_field", {"obj", "name"},
             [](py::object obj, py::str name) { return nuvra::model_field(obj, name); });
  nuvra::def(m, "doubling_validator", {"cls", "v"}, [](py::object, long v) { return 2 * v; });
  nuvra::def(m, "add_async", {"a", "b"}, add_async);
  nuvra::def(m, "add_async_lambda", {"a", "b"}, [](long a, long b) -> nuvra::Task { co_return a + b; });
  nuvra::def(m, "capturing_coroutine", {"value", "suffix"}, capturing_coroutine);
  // A stream group built in the statement that awaits the native coroutine it is handed to.
  nuvra::def(m, "recreate_group_in_one_statement", {"client", "stream", "group"},
             [](py::object client, py::object stream, py::object group) -> nuvra::Task {
               co_return co_await nuvra::recreate_group(nuvra::StreamGroup{
                   client, stream, group, py::str(""), nuvra::import("logging", "getLogger")("nuvra_core._testing")});
             });
  nuvra::def(m, "await_value", {"awaitable"}, await_value);
  nuvra::def(m, "sleep_then", {"delay", "value=None"}, sleep_then);
  nuvra::def(m, "guarded_sleep", {"delay", "log"}, guarded_sleep);
  nuvra::def(m, "fail_after", {"delay", "message"}, fail_after);
  nuvra::def(m, "chain", {"depth"}, chain);
  nuvra::def(m, "with_closing", {"handle", "body"}, with_closing);
  nuvra::def(m, "hold_while_calling", {"callable"}, hold_while_calling);
  nuvra::def(m, "str_text", {"value"}, [](py::handle v) { return py::bytes(nuvra::str_text(v)); });
  nuvra::def(m, "echo_text", {"value", "limit=200"}, [](py::handle v, std::size_t limit) {
    return py::bytes(nuvra::echo_text(v, limit));
  });
  nuvra::def(m, "echo_utf8", {"data", "limit=200"}, [](py::bytes data, std::size_t limit) {
    return py::bytes(nuvra::echo_text(std::string_view(data), limit));
  });
  nuvra::def(m, "clean_str", {"value"}, [](py::handle v) { return nuvra::clean_str(v); });

  nuvra::Class(m, "Counter")
      .doc("Counts up.")
      .init({"self", "start: int = 0"}, [](py::object self, long start) { self.attr("value") = start; })
      .method("step", {"self", "by=1"}, counter_step)
      .method("add", {"self", "a", "b"}, [](py::object, long a, long b) { return a + b; })
      .classmethod("from_text", {"cls", "text"},
                   [](py::object cls, py::str text) {
                     // int(text), as the Python would read it; a text that is no integer is refused by name.
                     PyObject* value = PyLong_FromUnicodeObject(text.ptr(), 10);
                     if (value == nullptr) {
                       py::error_already_set e;
                       if (!e.matches(PyExc_ValueError)) throw e;
                       nuvra::raise_from(e, py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                                                "argument 'text' must be the text of an integer, not " +
                                                nuvra::str_text(py::repr(text))));
                     }
                     return cls(py::reinterpret_steal<py::object>(value));
                   })
      .staticmethod("double", {"x"}, [](long x) { return 2 * x; })
      .property("doubled", [](py::object self) { return 2 * nuvra::int_argument<long>(self.attr("value"), "value"); })
      .method("__eq__", {"self", "other"}, [](py::object self, py::object other) -> py::object {
        if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self.attr("value").equal(other.attr("value")));
      })
      .attr("__hash__", py::none())
      .build();

  nuvra::Class(m, "Hooked", {nuvra::import("abc", "ABC")})
      .doc("Calls hooks its subclasses supply.")
      .abstract("compute", {"self", "x"})
      .abstract("compute_async", {"self", "x"}, true)
      .required("optional_hook", {"self"})
      .method("run", {"self", "x"}, [](py::object self, py::object x) { return self.attr("compute")(x); })
      .method("greet", {"self"}, [](py::object) { return std::string("native hello"); })
      .build();

  nuvra::Class(m, "Colour", {nuvra::import("enum", "Enum")})
      .attr("RED", py::str("red"))
      .attr("GREEN", py::str("green"))
      .method("shout", {"self"}, [](py::object self) { return py::str(self.attr("value")).attr("upper")(); })
      .build();

  nuvra::Class(m, "Encoder", {nuvra::import("json", "JSONEncoder")})
      .method("default", {"self", "o"}, [](py::object self, py::object o) -> py::object {
        if (py::isinstance<py::set>(o) || py::isinstance<py::frozenset>(o)) return nuvra::import("builtins", "sorted")(o);
        return nuvra::import("json", "JSONEncoder").attr("default")(self, o);
      })
      .build();

  nuvra::Class(m, "Countdown", {nuvra::import("gymnasium.spaces", "Discrete")})
      .doc("A Discrete space that also counts down.")
      .method("countdown", {"self"}, [](py::object self) {
        py::list out;
        for (long i = nuvra::int_argument<long>(self.attr("n"), "n") - 1; i >= 0; --i) out.append(i);
        return out;
      })
      .build();

  nuvra::Model(m, "Point")
      .doc("A validated point.")
      .field("x", "int")
      .field("y", "int", "0")
      .field("tags", "List[str]", "Field(default_factory=list, description='labels')")
      .config("ConfigDict(validate_assignment=True)")
      .field_validator({"x"}, "after", "x_not_negative", {"cls", "v"}, [](py::object, long v) {
        if (v < 0) nuvra::value_error("x must not be negative");
        return v;
      })
      .model_validator("after", "check_sum", {"self"}, [](py::object self) {
        static const nuvra::Name x("x"), y("y");
        if (nuvra::model_field<long>(self, x) + nuvra::model_field<long>(self, y) > 1000) nuvra::value_error("too far");
        return self;
      })
      .field_serializer({"tags"}, "plain", "upper_tags", {"self", "tags"}, [](py::object, py::list tags) {
        py::list out;
        for (auto t : nuvra::items_snapshot(tags)) out.append(py::str(t).attr("upper")());
        return out;
      })
      .method("norm1", {"self"}, [](py::object self) {
        return std::labs(nuvra::int_argument<long>(self.attr("x"), "x")) +
               std::labs(nuvra::int_argument<long>(self.attr("y"), "y"));
      })
      .build();

  // A configuration the module holds: models built over it must leave it as it is.
  m.attr("SHARED_CONFIG") = nuvra::model_expression("ConfigDict(frozen=True)", m);
  nuvra::Model(m, "Frozen").field("x", "int").config("SHARED_CONFIG").build();

  nuvra::Model(m, "AppSettings", {nuvra::model_base("BaseSettings")})
      .field("port", "int", "8080")
      .field("host", "str", "'127.0.0.1'")
      .config("SettingsConfigDict(env_prefix='NUVRA_TEST_')")
      .build();
}
