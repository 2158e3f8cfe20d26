#include "runtime/logrelay.h"
#include "runtime/text.h"

#include <string_view>

using namespace pybind11::literals;

namespace nuvra {
namespace {

void log_line(const Logger& logger, const std::string& prefix, std::string_view line) {
  const size_t begin = line.find_first_not_of(" \t\r\n\v\f");
  const size_t end = line.find_last_not_of(" \t\r\n\v\f");
  const std::string_view stripped = begin == std::string_view::npos ? std::string_view() : line.substr(begin, end - begin + 1);
  logger.info(prefix + std::string(stripped));
}

}  // namespace

void relay_log_lines(py::handle chunks, const Logger& logger, const std::string& prefix) {
  py::object decoder = py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")("errors"_a = "replace");
  py::object decode = decoder.attr("decode");
  std::string pending;
  for (py::handle chunk : chunks) {
    pending += str_text(decode(chunk));
    size_t start = 0;
    for (;;) {
      const std::string_view rest = std::string_view(pending).substr(start);
      const size_t newline = rest.substr(0, kLongestLogLine + 1).find('\n');
      if (newline != std::string_view::npos) {
        log_line(logger, prefix, rest.substr(0, newline));
        start += newline + 1;
      } else if (rest.size() > kLongestLogLine) {
        size_t cut = kLongestLogLine;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        log_line(logger, prefix, rest.substr(0, cut));
        start += cut;
      } else {
        break;
      }
    }
    pending.erase(0, start);
  }
  pending += str_text(decode(py::bytes(""), "final"_a = true));
  if (pending.find_first_not_of(" \t\r\n\v\f") != std::string::npos) log_line(logger, prefix, pending);
}

py::object start_daemon_thread(py::object body) {
  py::object thread = py::module_::import("threading").attr("Thread")("target"_a = body, "daemon"_a = true);
  thread.attr("start")();
  return thread;
}

}  // namespace nuvra
