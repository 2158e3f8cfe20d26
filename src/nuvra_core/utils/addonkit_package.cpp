// Packing a plug-in folder into the plug-in archive: nuvra-<type>-<name hash>-<epoch>-<version>.tar.gz
#include "nuvra_core/utils/addonkit.h"
#include "runtime/closing.h"
#include "runtime/file_writes.h"
#include "runtime/packing.h"

namespace addonkit {
namespace {

std::string name_hash(const py::object& name) {
  py::object digest = nuvra::import("hashlib", "md5")(name.attr("encode")("utf-8")).attr("hexdigest")();
  return nuvra::str_text(digest).substr(0, 8);
}

// The archive is whole or absent: a full disk leaves no part of it.
void write_archive(const py::object& archive, const py::object& folder, const std::string& stem) {
  nuvra::write_replacing(nuvra::file_system_path(archive), [&](py::object file) {
    nuvra::Closing tar(nuvra::import("tarfile", "open")(py::arg("fileobj") = file, py::arg("mode") = "w:gz"));
    tar.attr("add")(folder, py::arg("arcname") = stem, py::arg("filter") = nuvra::tar_filter_without_caches());
    tar.close();
  });
}

py::tuple package(py::object path) {
  ManifestCheck check = validate_structure(text_argument(path, "path"), nullptr);
  if (!check.ok()) invalid_plugin(check.errors, "package");
  py::object manifest = path_join(path, py::str("pyproject.toml"));
  py::module_ self = py::module_::import("nuvra_core.utils.addonkit");
  py::object name = self.attr("get_name")(manifest);
  py::object description = self.attr("get_description")(manifest);
  py::object type = self.attr("get_type")(manifest);
  py::object version = self.attr("get_version")(manifest);
  const auto epoch = static_cast<long>(nuvra::float_argument(nuvra::import("time", "time")(), "time.time()"));
  const std::string stem = "nuvra-" + nuvra::str_text(type) + "-" + name_hash(name) + "-" + std::to_string(epoch) +
                           "-" + nuvra::str_text(version);
  // A package that fails leaves no folder of its own behind.
  RemoveTree folder{nuvra::import("tempfile", "mkdtemp")()};
  py::object archive = path_join(folder.path, py::str(stem + ".tar.gz"));
  write_archive(archive, path, stem);
  folder.keep();
  return py::make_tuple(archive, stem, name, description, type, version);
}

}  // namespace

void init_packaging(py::module_& m) {
  nuvra::def(m, "package", {"path"}, package,
             "Validates a plug-in folder and packs it into a new archive: (archive path, stem, name, description, "
             "type, version).");
}

}  // namespace addonkit
