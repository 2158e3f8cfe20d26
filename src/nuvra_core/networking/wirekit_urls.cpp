// URL helpers and the platform's blob-proxy URL form: URL_API + "/v1/proxy/blob?url=" + the
// inner URL percent-encoded with no character exempt.
#include <optional>
#include <string>
#include <vector>

#include "nuvra_core/networking/wirekit.h"
#include "runtime/argcheck.h"
#include "runtime/urls.h"

namespace wirekit {
namespace {

using nuvra::is_proxy_url;
using nuvra::proxy_field;

constexpr const char* kProxyQuery = "/v1/proxy/blob?url=";

py::object parse(const char* name) { return nuvra::import("urllib.parse", name); }

std::string checked_text(py::handle value, const char* name) {
  nuvra::require_type(value, &PyUnicode_Type, name);
  return nuvra::name_text(value, name);
}

std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

std::optional<std::string> extension_of(const std::string& filename, long dot_count) {
  std::vector<std::string> parts = split_dots(filename);
  long count = static_cast<long>(parts.size());
  if (count == 1) return std::nullopt;
  long start = count - dot_count;
  if (start < 0) start += count;  // counted from the end once more, as a slice does
  if (start < 0) start = 0;
  std::string joined;
  for (long i = start; i < count; ++i) joined += (i == start ? "" : ".") + parts[i];
  if (joined.empty()) return std::nullopt;
  return joined;
}

bool is_valid_url(const std::string& url) {
  try {
    py::object parts = parse("urlsplit")(url);
    return nuvra::truth(parts.attr("scheme")) && nuvra::truth(parts.attr("netloc"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

py::tuple filename_from_url(const std::string& url, bool require_extension, long dot_count) {
  if (!is_valid_url(url)) nuvra::plain_error("Invalid URL");
  py::str path = parse("unquote")(parse("urlparse")(url).attr("path"));
  std::string text = nuvra::str_text(path);
  std::string filename = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
  std::optional<std::string> extension = extension_of(filename, dot_count);
  if (require_extension && !extension) nuvra::plain_error("Invalid URL, the file must have an extension");
  return py::make_tuple(filename, extension ? py::object(py::str(*extension)) : py::object(py::none()));
}

std::string unwrap_proxy(std::string url) {
  while (is_proxy_url(url)) {
    std::optional<std::string> inner = proxy_field(url);
    if (!inner) break;
    url = nuvra::str_text(parse("unquote")(*inner));
  }
  return url;
}

std::string nuvra_url(const std::string& url) {
  if (nuvra::names_unspecified_host(url) || is_proxy_url(url)) return url;
  py::object settings = nuvra::import("nuvra_core.settings", "settings");
  return nuvra::name_text(settings.attr("URL_API"), "URL_API") + kProxyQuery +
         nuvra::str_text(parse("quote")(url, py::arg("safe") = ""));
}

void init_urls(py::module_& m) {
  nuvra::def(
      m, "is_valid_url", {"url: str"}, [](py::object url) { return is_valid_url(checked_text(url, "url")); },
      "Whether `url` has both a scheme and a network location.");
  nuvra::def(
      m, "get_filename_from_url", {"url: str", "require_extension: bool = True", "extension_dot_count: int = 1"},
      [](py::object url, bool require_extension, long dot_count) {
        return filename_from_url(checked_text(url, "url"), require_extension, dot_count);
      },
      "The (file name, extension) of the last segment of the URL's path, percent-decoded.");
  nuvra::def(
      m, "get_extension_from_filename", {"filename: str", "dot_count: int = 1"},
      [](py::object filename, long dot_count) -> py::object {
        std::optional<std::string> ext = extension_of(checked_text(filename, "filename"), dot_count);
        return ext ? py::object(py::str(*ext)) : py::object(py::none());
      },
      "The last `dot_count` dot-separated parts of `filename`, or None.");
  nuvra::def(
      m, "url_is_nuvra_blob_proxy_download", {"url: str"},
      [](py::object url) { return is_proxy_url(checked_text(url, "url")); },
      "Whether `url` is a blob-proxy download URL.");
  nuvra::def(
      m, "unwrap_blob_url_from_proxy", {"url: str"},
      [](py::object url) { return unwrap_proxy(checked_text(url, "url")); },
      "The innermost URL of a (possibly nested) blob-proxy URL; any other URL unchanged.");
  nuvra::def(
      m, "redacted_url", {"url: str"}, [](py::object url) {
        nuvra::require_type(url, &PyUnicode_Type, "url");
        return nuvra::redacted_url(nuvra::str_text(url));  // text UTF-8 cannot carry is shown replaced
      },
      "`url` as logs and messages show it: the password masked and the query's values hidden.");
  nuvra::def(
      m, "get_nuvra_url", {"url: str"}, [](py::object url) { return nuvra_url(checked_text(url, "url")); },
      "`url` as a blob-proxy URL, unless it already is one or its host is 0.0.0.0.");
}

}  // namespace wirekit
