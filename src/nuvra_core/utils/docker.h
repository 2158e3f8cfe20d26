// The parts of nuvra_core.utils.docker, each bound by its own init function.
#pragma once

#include <string>

#include "runtime/module.h"

namespace docker_util {

inline const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.utils.docker");
  return logger;
}

// The module object: functions reach each other (and get_client) through it at call time,
// so a replacement installed on the module is seen by all of them.
py::module_ self();
py::object client();  // self().get_client()

// The engine client's error classes, looked up at call time (importing docker is not free).
bool is_error(const py::error_already_set& e, const char* name);

// "[red]Error (<class '...'>): message[/red]": the error line of the terminal-facing functions.
std::string error_line(const py::error_already_set& e);

// An image reference split into repository and tag (or digest); `tagged` says whether the
// reference carried its own.
struct ImageRef {
  std::string repository;
  std::string tag;
  bool tagged = false;
  bool digest = false;
  std::string joined() const;
};
ImageRef parse_image_reference(const std::string& reference);

inline constexpr const char* kLoopbackHost = "localhost";

void init_engine(py::module_& m);
void init_images(py::module_& m);
void init_containers(py::module_& m);
void init_info(py::module_& m);
void init_sims(py::module_& m);

}  // namespace docker_util
