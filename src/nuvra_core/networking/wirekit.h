// The parts of nuvra_core.networking.wirekit, each bound by its own init function.
#pragma once

#include <optional>
#include <string>

#include "runtime/module.h"
#include "runtime/urls.h"

namespace wirekit {

inline const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.wirekit");
  return logger;
}

void init_ports(py::module_& m);
void init_urls(py::module_& m);
void init_download(py::module_& m);
void init_archive(py::module_& m);
void init_install(py::module_& m);

// Shared by the download and archive parts.
bool is_valid_url(const std::string& url);
std::optional<std::string> extension_of(const std::string& filename, long dot_count);
py::tuple filename_from_url(const std::string& url, bool require_extension, long dot_count);
std::string nuvra_url(const std::string& url);

// The download coroutine, and its checked time-out (seconds in all, or None).
nuvra::Task download(std::string url, std::string dest_path, py::object headers, py::object timeout);
py::object checked_timeout(py::object timeout);

}  // namespace wirekit
