#include "runtime/private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/stdlog.h"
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

namespace {

const StdLogger& folders_log() {
  static const StdLogger l("nuvra_core.folders");
  return l;
}

// Deletes `folder` once every process holding the pipe's other end has ended, however it ended
// (a kill included), from a process of its own session so that a Ctrl-C leaves it running. It
// forks away first: no process of the caller's has it as a child to wait for or to count.
constexpr const char* kRemover =
    "import os, shutil, sys\n"
    "if os.fork():\n"
    "    os._exit(0)\n"
    "sys.stdin.buffer.read()\n"
    "shutil.rmtree(sys.argv[1], ignore_errors=True)\n";

// Why another local user could rename, replace or fill what lies at `dir` (an absolute path with no
// link in it): it, or a folder above it, belongs to someone other than this user and root, or
// others may write in it without the sticky bit (as ssh checks the folders of its keys). Empty
// when only this user and root can; a missing `dir` is judged by the folders above it.
std::string open_to_others(std::string dir) {
  bool first = true;
  while (true) {
    struct stat st{};
    if (lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return first ? "" : dir + " is no folder";
      if (st.st_uid != geteuid() && st.st_uid != 0) return dir + " belongs to another user";
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "others may write in " + dir;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return dir + " cannot be read (" + std::string(std::strerror(errno)) + ")";
    }
    first = false;
    if (dir == "/") return "";
    const size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

std::string resolved(py::handle path) { return str_text(import("os.path", "realpath")(path)); }

// Where this process's private folder goes: the temporary folder (TMPDIR), else the first of the
// usual ones that only this user and root can change, with one warning line naming the skipped one.
py::str private_parent() {
  py::object temp = import("tempfile", "gettempdir")();
  const std::string wanted = resolved(temp);
  const std::string why = open_to_others(wanted);
  if (why.empty()) return py::str(wanted);
  std::string refused = str_text(temp) + " (" + why + ")";
  for (const char* usual : {"/tmp", "/var/tmp", "/usr/tmp"}) {
    const std::string dir = resolved(py::str(usual));
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0) continue;
    if (const std::string other = open_to_others(dir); !other.empty()) {
      refused += ", " + dir + " (" + other + ")";
      continue;
    }
    folders_log().log(StdLogger::kWarning,
                      "The temporary folder %s can be changed by another user (%s): the kit's private folder is "
                      "made in %s instead",
                      temp, py::str(why), py::str(dir));
    return py::str(dir);
  }
  raise(PyExc_PermissionError, "no temporary folder that only this user and root can change for the kit's private "
                               "folder: " + refused);
}

// The one private folder of this process, for the kit's folders while the home is unusable.
struct PrivateRoot {
  long pid = -1;
  py::object path, remover, told;
};

PrivateRoot& private_root() {
  static PrivateRoot* root = new PrivateRoot();  // leaked: its remover must outlive the interpreter
  if (root->pid == static_cast<long>(getpid())) return *root;
  // A forked child makes its own: the parent's goes when the parent ends.
  py::object path = import("tempfile", "mkdtemp")(py::arg("prefix") = "nuvra_core-", py::arg("dir") = private_parent());
  py::module_ subprocess = py::module_::import("subprocess");
  try {
    root->remover = subprocess.attr("Popen")(
        py::make_tuple(import("sys", "executable"), "-I", "-S", "-c", kRemover, path),
        py::arg("stdin") = subprocess.attr("PIPE"), py::arg("stdout") = subprocess.attr("DEVNULL"),
        py::arg("stderr") = subprocess.attr("DEVNULL"), py::arg("start_new_session") = true,
        py::arg("cwd") = "/");  // holds no folder of the caller's busy
    root->remover.attr("wait")(30);  // the fork's parent half, which ends at once
  } catch (py::error_already_set&) {
    import("shutil", "rmtree")(path, py::arg("ignore_errors") = true);  // refused: nothing left behind
    throw;
  }
  // An ordinary exit removes it at once (the remover's work, which comes later, is then done);
  // not in a forked child, which runs the handlers it inherited.
  const long made_by = static_cast<long>(getpid());
  import("atexit", "register")(py::cpp_function([path, made_by]() {
    if (static_cast<long>(getpid()) == made_by) import("shutil", "rmtree")(path, py::arg("ignore_errors") = true);
  }));
  root->path = path;
  root->told = py::set();
  root->pid = made_by;
  return *root;
}

}  // namespace

py::object process_folder(std::string_view name) {
  py::object folder = import("os.path", "join")(private_root().path, py::str(std::string(name)));
  import("os", "makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  return folder;
}

namespace {

// "<name>" in this process's private folder, told once per name in one warning line.
py::object private_folder(std::string_view name, const std::string& why) {
  py::str key{std::string(name)};
  py::object folder = process_folder(name);
  py::set told = private_root().told;
  if (!told.contains(key)) {
    told.add(key);
    folders_log().log(StdLogger::kWarning,
                      "No usable home for the %s folder (%s): using %s, which goes when this process ends",
                      key, why, folder);
  }
  return folder;
}

}  // namespace

py::object user_cache_folder(std::string_view name) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object given = path.attr("join")(user_cache_root(), py::str(std::string(name)));
  // "~" stays as it is when the user has no home at all: never a folder named "~" here.
  if (!truth(path.attr("isabs")(given))) return private_folder(name, "the user has no home folder");
  // Made and used where the links above it lead, once no one but this user and root can change the
  // way there; a link in its own place is refused below.
  py::object folder = path.attr("join")(py::str(resolved(path.attr("dirname")(given))), path.attr("basename")(given));
  if (const std::string why = open_to_others(str_text(path.attr("dirname")(folder))); !why.empty())
    return private_folder(name, why + ", so another user could change the folder");
  try {
    os.attr("makedirs")(folder, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (!e.matches(PyExc_OSError)) throw;
    return private_folder(name, echo_text(e.value()));
  }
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
