#include "runtime/urls.h"

#include <pybind11/pybind11.h>

#include <algorithm>

#include "runtime/classes.h"
#include "runtime/text.h"

namespace nuvra {
namespace py = pybind11;
namespace {

constexpr const char* kProxyPath = "/v1/proxy/blob";
constexpr std::string_view kProxyMarker = "blob?url=";

py::object parse(const char* name) { return import("urllib.parse", name); }

}  // namespace

// Judged on the parsed URL, not its text: "0.0.0.0" or the proxy's path inside a query value
// makes no proxy URL. The path ends in the proxy's (URL_API may carry a path of its own) and
// the query holds a "url" field.
bool is_proxy_url(const std::string& url) {
  try {
    py::object parts = parse("urlsplit")(url);
    const std::string path = str_text(parts.attr("path"));
    const std::string_view tail = kProxyPath;
    if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) return false;
    py::list fields = parse("parse_qsl")(parts.attr("query"), py::arg("keep_blank_values") = true);
    for (py::handle field : fields)
      if (str_text(py::tuple(py::reinterpret_borrow<py::object>(field))[0]) == "url") return true;
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // no URL at all: nothing to unwrap
    return false;
  }
}

bool names_unspecified_host(const std::string& url) {
  try {
    py::object host = parse("urlsplit")(url).attr("hostname");
    return !host.is_none() && str_text(host) == "0.0.0.0";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

std::optional<std::string> proxy_field(const std::string& url) {
  py::dict fields = parse("parse_qs")(parse("urlsplit")(url).attr("query"));
  if (!fields.contains("url")) return std::nullopt;
  return str_text(py::list(fields["url"])[0]);
}

std::string proxy_inner_url(const std::string& url) {
  const size_t at = url.find(kProxyMarker);
  if (at == std::string::npos || !is_proxy_url(url)) return url;
  const size_t begin = at + kProxyMarker.size();
  const size_t end = url.find(kProxyMarker, begin);
  return str_text(parse("unquote")(url.substr(begin, end == std::string::npos ? end : end - begin)));
}

namespace {

constexpr std::string_view kMask = "**********";

struct Authority {
  size_t begin = 0;            // just after "scheme://"
  size_t at = std::string_view::npos;  // the '@' that ends the user part, if any
  size_t end = 0;              // the first '/', '?' or '#' after the authority
};

Authority authority_of(std::string_view url) {
  Authority a;
  const size_t scheme = url.find("://");
  a.begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  a.end = std::min(url.find_first_of("/?#", a.begin), url.size());
  if (scheme == std::string_view::npos) return a;  // no authority to hold a user part
  const size_t at = url.rfind('@', a.end == 0 ? 0 : a.end - 1);
  if (at != std::string_view::npos && at >= a.begin && at < a.end) a.at = at;
  return a;
}

}  // namespace

bool url_has_credentials(std::string_view url) { return authority_of(url).at != std::string_view::npos; }

std::string redacted_url(std::string_view url) {
  const Authority a = authority_of(url);
  std::string shown(url.substr(0, a.begin));
  if (a.at != std::string_view::npos) {
    const std::string_view user = url.substr(a.begin, a.at - a.begin);
    const size_t colon = user.find(':');
    if (colon != std::string_view::npos) shown += user.substr(0, colon + 1);
    shown += kMask;
    shown += url.substr(a.at, a.end - a.at);
  } else {
    shown += url.substr(a.begin, a.end - a.begin);
  }
  const std::string_view rest = url.substr(a.end);
  const size_t query = rest.find('?');
  const size_t fragment = rest.find('#');
  if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
    return shown + std::string(rest);
  }
  shown += rest.substr(0, query + 1);
  // An empty query hides nothing; so a text shown once is shown the same again ("?<redacted>"
  // ends a URL quoted in running text at its "<").
  const size_t query_end = fragment == std::string_view::npos ? rest.size() : fragment;
  if (query_end == query + 1) return shown + std::string(rest.substr(query + 1));
  const std::string whole(url);
  std::optional<std::string> inner;
  try {
    if (is_proxy_url(whole)) inner = proxy_field(whole);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // urlsplit's refusal only: the query stays hidden
  }
  shown += inner ? "url=" + redacted_url(str_text(parse("unquote")(*inner))) : "<redacted>";
  if (fragment != std::string_view::npos) shown += rest.substr(fragment);
  return shown;
}

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL quoted in running text ends: at white space, a quote or a closing bracket.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == ')' || c == '`';
}

}  // namespace

std::string redacted_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    size_t begin = sep;
    while (begin > copied && scheme_char(text[begin - 1])) --begin;
    if (begin == sep) continue;  // "://" with no scheme before it
    size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    // A sentence's full stop or comma after a URL is not part of it.
    while (end > sep + 3 && (text[end - 1] == '.' || text[end - 1] == ',' || text[end - 1] == ';')) --end;
    shown.append(text.substr(copied, begin - copied));
    shown += redacted_url(text.substr(begin, end - begin));
    copied = end;
    sep = end - 3;
  }
  shown.append(text.substr(copied));
  return shown;
}

}  // namespace nuvra
