#include "runtime/secrets.h"

#include "runtime/classes.h"
#include "runtime/nesting.h"
#include "runtime/once.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {
namespace {

bool is_secret(py::handle value) {
  const py::object& kinds = once([] {
    return py::make_tuple(import("pydantic", "SecretStr"), import("pydantic", "SecretBytes"), import("pydantic", "Secret"));
  });
  const int found = PyObject_IsInstance(value.ptr(), kinds.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool reveal_requested(py::handle info) {
  py::object context = info.attr("context");
  if (!py::isinstance<py::dict>(context)) return false;
  py::dict d = py::reinterpret_borrow<py::dict>(context);
  return d.contains(kRevealSecrets) && truth(d[kRevealSecrets]);
}

py::object walk(py::handle value, bool reveal, bool json) {
  thread_local int depth = 0;
  WalkLevel level(depth, "A value with secrets");
  if (is_secret(value)) {
    if (reveal) return value.attr("get_secret_value")();
    return json ? py::object(py::str(value)) : py::reinterpret_borrow<py::object>(value);
  }
  if (py::isinstance<py::dict>(value)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = walk(item.second, reveal, json);
    return out;
  }
  if (py::isinstance<py::list>(value)) {
    py::list out;
    for (auto item : value) out.append(walk(item, reveal, json));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

std::string mask_url_credentials(std::string_view url) {
  constexpr std::string_view kMask = "**********";
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t host_end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', host_end == std::string_view::npos ? url.size() : host_end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string_view userinfo = url.substr(start, at - start);
  size_t colon = userinfo.find(':');
  std::string masked(kMask);
  if (colon != std::string_view::npos) masked.insert(0, userinfo.substr(0, colon + 1));
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(at));
}

py::object dump_secrets(py::object value, py::object info) {
  bool json = str_text(info.attr("mode")) == "json";
  return walk(value, reveal_requested(info), json);
}

}  // namespace nuvra
