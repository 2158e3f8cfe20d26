// What the kit copies or packs for others leaves the interpreter's compiled caches out: they
// belong to the machine that made them, and a template or plug-in holds its sources only.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// True for a path (components separated by "/") inside a "__pycache__" directory, that
// directory itself, or a ".pyc" or ".pyo" file.
NUVRA_API bool is_compiled_cache(std::string_view path);
// The `ignore` argument of shutil.copytree that leaves compiled caches out.
NUVRA_API py::object copy_ignoring_caches();
// The `filter` argument of TarFile.add that leaves compiled caches out.
NUVRA_API py::object tar_filter_without_caches();

}  // namespace nuvra
