// The store of plug-in environments, shared by this user's processes: one folder per key, reused
// while whole. A process using one holds a shared lock on "<key>.lock", the process making one an
// exclusive lock, so two processes never make the same environment at once and no environment in
// use is removed; a killed process's locks go with it, and what it left half made is made again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "nuvra_core/utils/addonkit.h"
#include "runtime/blocking.h"
#include "runtime/core/file_lock.h"
#include "runtime/file_writes.h"
#include "runtime/private_dirs.h"

namespace addonkit {
namespace {

constexpr int kKeptEnvironments = 8;            // whole ones, beside those in use
constexpr double kMakeWaitS = 900;              // another process making the same one: pip may take that long
constexpr const char* kWhole = ".nuvra-whole";  // written last, so only a finished environment has it

[[noreturn]] void raise_errno(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

bool whole(const std::string& folder) {
  struct stat st{};
  return stat((folder + "/" + kWhole).c_str(), &st) == 0;
}

void remove_tree(const std::string& folder) {
  nuvra::import("shutil", "rmtree")(py::str(folder), py::arg("ignore_errors") = true);
}

using Clock = nuvra::core::FileLock::Clock;

Clock::time_point make_deadline() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMakeWaitS));
}

// The GIL is let go meanwhile, so a thread of this process that holds the lock and needs the GIL
// finishes. 0, or the errno it failed with.
int take_lock(nuvra::core::FileLock& lock, int how, Clock::time_point deadline) {
  nuvra::WithoutGil released;
  return lock.take(how, deadline);
}

// A lock that could not be taken (EWOULDBLOCK: the wait ran out), raised.
[[noreturn]] void lock_failed(int failure, const std::string& path) {
  if (failure != EWOULDBLOCK) {
    errno = failure;
    raise_errno(path);
  }
  nuvra::raise(nuvra::ErrorKind::kTimeout, "Waited " + std::to_string(static_cast<int>(kMakeWaitS)) +
                                               " s for another process to make the plug-in environment " +
                                               path.substr(0, path.size() - 5));
}

// A lock on the file that `path` names (made 0600 when missing); a file an eviction removed
// meanwhile is opened again. Unlocked when `wait` is false and another process holds it.
nuvra::core::FileLock lock_file(const std::string& path, int how, bool wait) {
  const Clock::time_point deadline = wait ? make_deadline() : Clock::time_point{};
  for (;;) {
    nuvra::core::FileLock lock(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock) lock_failed(lock.error(), path);
    const int failure = take_lock(lock, how, deadline);
    if (failure == EWOULDBLOCK && !wait) return nuvra::core::FileLock();
    if (failure != 0) lock_failed(failure, path);
    if (lock.names(path)) return lock;
  }
}

// The lock as a file object: closing it, or its collection, lets the environment go.
py::object hold_of(int fd) {
  try {
    return nuvra::import("os", "fdopen")(fd, "rb", py::arg("buffering") = 0);
  } catch (py::error_already_set&) {
    close(fd);
    throw;
  }
}

// Makes the environment under the exclusive lock; a failure leaves no folder and no lock file.
void make(const std::string& folder, const std::string& lock, const py::object& identity,
          const BuildEnvironment& build) {
  remove_tree(folder);  // what a killed process left half made
  try {
    if (mkdir(folder.c_str(), 0700) != 0) raise_errno(folder);  // the user's alone, as the store is
    build(py::str(folder));
    const std::string about = nuvra::str_text(nuvra::import("json", "dumps")(identity, py::arg("indent") = 1));
    nuvra::replace_file(folder + "/" + kWhole, about + "\n", 0600);
  } catch (...) {
    nuvra::park_if_thread_exit();
    remove_tree(folder);
    unlink(lock.c_str());  // before the caller's descriptor closes, so no process takes it meanwhile
    throw;
  }
}

// Keeps at most kKeptEnvironments whole environments beside this one, the least recently used
// going first, and removes what killed processes left half made; one in use is never touched.
void evict(const std::string& store, const std::string& own) {
  struct Entry {
    double used;
    std::string name;
    bool finished;
  };
  std::vector<Entry> entries;
  long kept = 1;
  for (py::handle item : nuvra::import("os", "listdir")(py::str(store))) {
    const std::string name = nuvra::str_text(item);
    std::string folder = store + "/" + name;
    struct stat st{};
    if (name == own || name.ends_with(".lock") || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat mark{};
    const bool finished = stat((folder + "/" + kWhole).c_str(), &mark) == 0;
    kept += finished ? 1 : 0;
    entries.push_back({finished ? static_cast<double>(mark.st_mtim.tv_sec) + mark.st_mtim.tv_nsec * 1e-9 : 0.0,
                       name, finished});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& entry : entries) {
    if (entry.finished && kept <= kKeptEnvironments) continue;
    const std::string folder = store + "/" + entry.name, lock = folder + ".lock";
    nuvra::core::FileLock held = lock_file(lock, LOCK_EX, false);
    if (!held) continue;  // in use, or being made
    remove_tree(folder);
    unlink(lock.c_str());
    if (entry.finished) --kept;
  }
}

}  // namespace

std::string identity_key(const py::object& identity) {
  py::bytes text = py::str(nuvra::import("json", "dumps")(identity, py::arg("sort_keys") = true)).attr("encode")();
  const std::string digest = nuvra::str_text(nuvra::import("hashlib", "sha256")(text).attr("hexdigest")());
  return digest.substr(0, 32);
}

py::tuple acquire_environment(const py::object& identity, const BuildEnvironment& build) {
  const std::string store = nuvra::str_text(nuvra::user_cache_folder("plugin-venvs"));
  const std::string key = identity_key(identity);
  const std::string folder = store + "/" + key, lock = folder + ".lock";
  for (;;) {
    nuvra::core::FileLock held = lock_file(lock, LOCK_SH, true);
    if (!whole(folder)) {
      held = nuvra::core::FileLock();  // let go first: this process's own shared lock would stop the exclusive one
      held = lock_file(lock, LOCK_EX, true);
      if (!whole(folder)) make(folder, lock, identity, build);
      // Taking the shared lock lets go of the exclusive one first: another process's eviction or
      // making may come between, and is waited for as any other.
      const int failure = take_lock(held, LOCK_SH, make_deadline());
      if (failure != 0) lock_failed(failure, lock);
    }
    if (held.names(lock) && whole(folder)) {
      py::object hold = hold_of(held.release());
      utime((folder + "/" + kWhole).c_str(), nullptr);  // the order of eviction
      evict(store, key);
      return py::make_tuple(py::str(folder), hold);
    }
  }
}

py::object environment_site(const py::object& folder) {
  py::object info = nuvra::import("sys", "version_info");
  py::object version = py::str("python{}.{}").format(info.attr("major"), info.attr("minor"));
  return path_join(path_join(path_join(folder, py::str("lib")), version), py::str("site-packages"));
}

py::dict pip_child_environment() {
  py::dict env = nuvra::import("os", "environ").attr("copy")();
  env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  return env;
}

void run_child(const py::list& command, bool quiet) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::object out = quiet ? subprocess.attr("DEVNULL") : py::object(py::none());
  subprocess.attr("run")(command, py::arg("env") = pip_child_environment(), py::arg("stdout") = out,
                         py::arg("check") = true);
}

}  // namespace addonkit
