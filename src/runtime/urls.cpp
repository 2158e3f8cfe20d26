#include "runtime/urls.h"

#include <pybind11/pybind11.h>

#include "runtime/classes.h"
#include "runtime/text.h"

namespace nuvra {
namespace py = pybind11;
namespace {

constexpr const char* kProxyPath = "/v1/proxy/blob";
constexpr std::string_view kProxyMarker = "blob?url=";

py::object parse(const char* name) { return import("urllib.parse", name); }

}  // namespace

bool is_proxy_url(const std::string& url) {
  return url.find(kProxyPath) != std::string::npos && url.find("url=") != std::string::npos;
}

std::optional<std::string> proxy_field(const std::string& url) {
  py::dict fields = parse("parse_qs")(parse("urlsplit")(url).attr("query"));
  if (!fields.contains("url")) return std::nullopt;
  return str_text(py::list(fields["url"])[0]);
}

std::string proxy_inner_url(const std::string& url) {
  const size_t at = url.find(kProxyMarker);
  if (at == std::string::npos) return url;
  const size_t begin = at + kProxyMarker.size();
  const size_t end = url.find(kProxyMarker, begin);
  return str_text(parse("unquote")(url.substr(begin, end == std::string::npos ? end : end - begin)));
}

std::string redacted_url(const std::string& url) {
  try {
    py::object parts = parse("urlsplit")(url);
    std::string netloc = str_text(parts.attr("netloc"));
    if (size_t at = netloc.rfind('@'); at != std::string::npos) netloc = "<redacted>@" + netloc.substr(at + 1);
    std::string query = str_text(parts.attr("query"));
    if (!query.empty()) {
      std::optional<std::string> inner = is_proxy_url(url) ? proxy_field(url) : std::nullopt;
      query = inner ? "url=" + redacted_url(str_text(parse("unquote")(*inner))) : "<redacted>";
    }
    return str_text(parse("urlunsplit")(
        py::make_tuple(parts.attr("scheme"), netloc, parts.attr("path"), query, parts.attr("fragment"))));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // urlsplit's refusal only
    return "<unparsable URL>";
  }
}

}  // namespace nuvra
