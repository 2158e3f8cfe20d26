// The kit's one HTTP download: streamed to disk, stored as transferred, bounded by a total
// time-out. URLs are redacted wherever they are shown.
#include <cstdint>
#include <optional>
#include <string>

#include "nuvra_core/networking/wirekit.h"
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/extraction.h"
#include "runtime/file_writes.h"

namespace wirekit {
namespace {

constexpr long kChunk = 262144;
constexpr long kPreviewBytes = 1024;
constexpr long kPreviewChars = 256;

py::object ssl_connector() {
  try {
    return nuvra::import("nuvra_api", "get_ssl_connector")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  log().warning("nuvra_api not available, SSL connector disabled");
  return py::none();
}

std::string header(py::handle headers, const char* name, const char* fallback) {
  return nuvra::str_text(headers.attr("get")(name, fallback));
}

// The start of a failed response's body, for the error text.
nuvra::Task preview(py::object response) {
  std::string body;
  try {
    py::bytes chunk;
    do {
      chunk = py::bytes(co_await response.attr("content").attr("read")(kPreviewBytes - static_cast<long>(body.size())));
      body += std::string(chunk);
    } while (py::len(chunk) > 0 && static_cast<long>(body.size()) < kPreviewBytes);
    py::str decoded = py::bytes(body).attr("decode")("utf-8", "replace");
    co_return py::object(decoded[py::slice(0, kPreviewChars, 1)]);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
  co_return py::str("(could not read response body)");
}

[[noreturn]] void too_large(const std::string& url, std::int64_t bound) {
  nuvra::plain_error("Failed to download file from URL: " + nuvra::redacted_url(url) + ", it is larger than " +
                     std::to_string(bound) + " bytes (NUVRA_MAX_DOWNLOAD_BYTES)");
}

// A length the server announces beyond the bound is refused before the body is read.
void check_announced(py::handle headers, const std::string& url, std::int64_t bound) {
  py::object length = headers.attr("get")("Content-Length");
  if (length.is_none()) return;
  const std::string text = nuvra::str_text(length);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return;
  if (std::stoll(text) > bound) too_large(url, bound);
}

// The body goes to a file that takes the destination's name only when it is whole: a download
// that fails (a full disk, a lost peer, the bound) leaves the destination as it was, and no part.
nuvra::Task save_body(py::object response, std::string dest_path, std::string url) {
  const std::int64_t bound = nuvra::max_download_bytes();
  check_announced(response.attr("headers"), url, bound);
  const std::string path = nuvra::file_system_path(py::str(dest_path));
  std::optional<nuvra::core::ReplacingFile> file;
  try {
    file.emplace(path, 0644);
  } catch (const nuvra::core::FileError& e) {
    nuvra::raise_os_error(e);
  }
  std::int64_t stored = 0;
  for (;;) {
    py::bytes chunk(co_await response.attr("content").attr("read")(kChunk));
    const auto size = static_cast<std::int64_t>(py::len(chunk));
    if (size == 0) break;
    stored += size;
    if (stored > bound) too_large(url, bound);
    const std::string_view bytes(chunk);
    try {
      nuvra::WithoutGil released;
      file->write(bytes);
    } catch (const nuvra::core::FileError& e) {
      nuvra::raise_os_error(e);
    }
  }
  try {
    nuvra::WithoutGil released;
    file->commit();
  } catch (const nuvra::core::FileError& e) {
    nuvra::raise_os_error(e);
  }
  co_return py::none();
}

nuvra::Task fetch(py::object session, std::string url, py::object headers, std::string dest_path) {
  py::object target = nuvra::import("yarl", "URL")(url, py::arg("encoded") = true);  // sent as given
  py::object response = co_await session.attr("get")(target, py::arg("headers") = headers);
  std::optional<py::error_already_set> failure;
  try {
    long status = nuvra::int_argument<long>(response.attr("status"), "status");
    py::object h = response.attr("headers");
    log().info("Response status: " + std::to_string(status) + ", Content-Type: " +
               header(h, "Content-Type", "unknown") + ", Content-Encoding: " + header(h, "Content-Encoding", "none") +
               ", Content-Length: " + header(h, "Content-Length", "unknown"));
    if (status != 200) {
      py::object body = co_await preview(response);
      // The reason and the body are the peer's words: they may repeat the signed URL.
      nuvra::plain_error("Failed to download file from URL: " + nuvra::redacted_url(url) + ", status: " +
                         std::to_string(status) + ", reason: '" +
                         nuvra::redacted_text(nuvra::str_text(response.attr("reason"))) +
                         "', body: " + nuvra::redacted_text(nuvra::str_text(body)));
    }
    co_await save_body(response, dest_path, url);
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  response.attr("release")();
  if (failure) throw *failure;
  co_return py::none();
}

// A stalled server must not hang the caller: the whole download is bounded and its expiry
// is reported like any failed download.
[[noreturn]] void timed_out(const std::string& url, py::handle timeout, py::error_already_set& cause) {
  std::string message =
      "Failed to download file from URL: " + nuvra::redacted_url(url) + ", timed out after " + nuvra::str_text(timeout) + "s";
  nuvra::plain_error_from(cause, message);
}

// The client's own errors quote the URL whole (a signed query, a token in the user part): they
// reach no message or traceback as they are, the error is raised again with its text redacted and
// without the chain that would show it. An interrupt or a cancellation passes unchanged.
[[noreturn]] void redacted_failure(const std::string& url, py::error_already_set& failure) {
  if (!nuvra::is_ordinary(failure)) throw failure;
  const std::string text = nuvra::str_text(failure.value());
  const std::string shown = nuvra::redacted_text(text);
  if (text.rfind("Failed to download file from URL: ", 0) == 0 && shown == text) throw failure;
  std::string message = text.rfind("Failed to download file from URL: ", 0) == 0
                            ? shown
                            : "Failed to download file from URL: " + nuvra::redacted_url(url) + ", " +
                                  nuvra::type_name(failure.value()) + ": " + shown;
  py::object error = py::handle(PyExc_Exception)(message);
  error.attr("__suppress_context__") = true;
  PyErr_SetObject(PyExc_Exception, error.ptr());
  throw py::error_already_set();
}

}  // namespace

nuvra::Task download(std::string url, std::string dest_path, py::object headers, py::object timeout) {
  log().info("Downloading file from URL: " + nuvra::redacted_url(url) + " to path: " + dest_path);
  py::module_ aiohttp = py::module_::import("aiohttp");
  py::object session =
      aiohttp.attr("ClientSession")(py::arg("connector") = ssl_connector(), py::arg("auto_decompress") = false,
                                    py::arg("timeout") = aiohttp.attr("ClientTimeout")(py::arg("total") = timeout));
  std::optional<py::error_already_set> failure;
  try {
    co_await fetch(session, url, headers, dest_path);
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  co_await session.attr("close")();
  if (failure && failure->matches(PyExc_TimeoutError)) timed_out(url, timeout, *failure);
  if (failure) redacted_failure(url, *failure);
  co_return py::none();
}

py::object checked_timeout(py::object timeout) {
  if (timeout.is_none()) return timeout;
  if (PyUnicode_Check(timeout.ptr()) || !PyNumber_Check(timeout.ptr())) {
    nuvra::argument_type_error({}, "timeout", "a number of seconds or None", timeout);
  }
  if (nuvra::float_argument(timeout, "timeout") <= 0)
    nuvra::value_error("argument 'timeout' must be positive, not " + nuvra::str_text(timeout));
  return timeout;
}

void init_download(py::module_& m) {
  nuvra::def(m, "get_ssl_connector", {}, ssl_connector,
             "The connector of nuvra_api for downloads, or None (with a warning) when that package is missing.");
  nuvra::def(
      m, "download_file", {"url: str", "dest_path: str", "headers: dict | None = None", "timeout: float | None = 600"},
      [](py::object url, py::object dest_path, py::object headers, py::object timeout) {
        nuvra::require_type(url, &PyUnicode_Type, "url");
        nuvra::require_type(dest_path, &PyUnicode_Type, "dest_path");
        nuvra::require_type_or_none(headers, &PyDict_Type, "headers");
        if (headers.is_none()) headers = py::dict();  // a call's own empty headers
        return download(nuvra::name_text(url, "url"), nuvra::name_text(dest_path, "dest_path"), headers,
                        checked_timeout(timeout));
      },
      "Streams `url` to `dest_path` as transferred (no content decoding).\n\n"
      "Any status but 200, and a download that takes longer than `timeout` seconds in all, raise Exception.");
}

}  // namespace wirekit
