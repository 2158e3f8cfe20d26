// Connection: bounded retry with a capped doubling delay, closing, and the consumer group.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "nuvra_core/networking/tidecore.h"
#include "runtime/argcheck.h"
#include "runtime/secrets.h"
#include "runtime/urls.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace tidecore {
namespace {

nuvra::Task connect(py::object self, py::object max_retries_arg, py::object base_delay_arg) {
  const long max_retries = nuvra::whole_number(max_retries_arg, "max_retries");
  const double base_delay = nuvra::real_number(base_delay_arg, "base_delay", "a real number");
  const py::object url = self.attr("redis_url");
  py::object last_error;
  for (long attempt = 1; attempt <= max_retries; ++attempt) {
    std::string failure;
    bool ok = false;
    try {
      py::object client = redis_module().attr("from_url")(url);
      self.attr("redis_client") = client;
      co_await client.attr("ping")();
      ok = true;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      last_error = e.value();
      failure = error_text(self, e);
    }
    if (ok) {
      log(kDebug, "%s", "Connected to Redis at " + nuvra::redacted_url(nuvra::str_text(url)));
      co_return py::none();
    }
    if (attempt < max_retries) {
      const double delay = std::min(base_delay * std::pow(2.0, static_cast<double>(attempt - 1)), 30.0);
      char delay_text[64];
      std::snprintf(delay_text, sizeof delay_text, "%.1f", delay);
      log(kWarning, "%s",
          "Failed to connect to Redis (attempt " + std::to_string(attempt) + "/" + std::to_string(max_retries) +
              "): " + failure + ". Retrying in " + delay_text + "s...");
      co_await asyncio_sleep(delay);
    } else {
      log(kError, "%s",
          "Failed to connect to Redis after " + std::to_string(max_retries) + " attempts: " + failure);
    }
  }
  if (!last_error) nuvra::type_error("exceptions must derive from BaseException");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(last_error.ptr())), last_error.ptr());
  throw py::error_already_set();
}

nuvra::Task disconnect(py::object self) {
  py::object client = self.attr("redis_client");
  if (client.is_none()) co_return py::none();
  std::string failure;
  try {
    if (nuvra::has_attr(client, "aclose")) {
      co_await client.attr("aclose")();
    } else if (nuvra::has_attr(client, "close")) {
      co_await client.attr("close")();
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(self, e);
  }
  if (!failure.empty()) log(kDebug, "%s", "Error during Redis disconnect: " + failure);
  log(kDebug, "Disconnected from Redis");
  co_return py::none();
}

nuvra::Task create_consumer_group(py::object self) {
  py::object group = self.attr("consumer_group"), topic = self.attr("input_topic");
  bool exists = false;
  try {
    co_await self.attr("redis_client").attr("xgroup_create")(topic, group, "id"_a = "0", "mkstream"_a = true);
  } catch (py::error_already_set& e) {
    if (!is_busygroup(e)) throw;
    exists = true;
  }
  if (exists) {
    log(kDebug, "Consumer group '%s' already exists", group);
  } else {
    log(kDebug, "Created consumer group '%s' for topic '%s'", group, topic);
  }
  co_return py::none();
}

}  // namespace

void add_connection(nuvra::Class& c) {
  c.method("connect", {"self", "max_retries: int = 10", "base_delay: float = 1.0"}, connect)
      .method("disconnect", {"self"}, disconnect)
      .method("create_consumer_group", {"self"}, create_consumer_group);
}

}  // namespace tidecore
