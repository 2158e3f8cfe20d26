#include "runtime/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace nuvra {

py::object user_cache_root() {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object base = os.attr("environ").attr("get")("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is to be ignored, as the base-directory rules say.
  if (base.is_none() || !truth(path.attr("isabs")(base)))
    base = path.attr("join")(path.attr("expanduser")("~"), ".cache");
  return path.attr("join")(base, "nuvra_core");
}

py::object user_cache_folder(std::string_view name) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object folder = path.attr("join")(user_cache_root(), py::str(std::string(name)));
  os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  py::object info = os.attr("lstat")(folder);
  const long mode = int_argument<long>(info.attr("st_mode"), "st_mode");
  const std::string shown = str_text(folder);
  if (!truth(py::module_::import("stat").attr("S_ISDIR")(mode)))
    plain_error("Refusing the folder '" + shown + "': it is not a plain folder");
  if (int_argument<long>(info.attr("st_uid"), "st_uid") != int_argument<long>(os.attr("getuid")(), "uid"))
    plain_error("Refusing the folder '" + shown + "': it belongs to another user");
  if ((mode & 077) != 0) os.attr("chmod")(folder, 0700);
  return folder;
}

namespace {

[[noreturn]] void raise_os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

}  // namespace

void require_own_folder(const std::string& dir, const std::string& what, bool narrow) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) raise_os_error(dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(dir);
    if (lstat(dir.c_str(), &st) != 0) raise_os_error(dir);
  }
  const std::string refusal = "refusing the " + what + " " + dir + ": ";
  if (S_ISLNK(st.st_mode)) raise(PyExc_PermissionError, refusal + "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) raise(PyExc_NotADirectoryError, refusal + "it is not a folder");
  if (st.st_uid != geteuid()) raise(PyExc_PermissionError, refusal + "it belongs to another user");
  if (narrow && (st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) raise_os_error(dir);
}

}  // namespace nuvra
