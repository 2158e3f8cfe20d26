// What an export writes into a user's folder, put in place together: made in a private folder
// inside the output folder (the same file system), then renamed over the destinations once all of
// it is whole. A failed export takes back what it placed, puts back what it had moved aside and
// removes the folders it made, the output folder among them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/blocking.h"
#include "runtime/core/file_lock.h"
#include "runtime/module.h"

namespace orchestration {
namespace {

constexpr const char* kAreaPrefix = ".nuvra-export-";

py::object os_call(const char* name) { return nuvra::import("os", name); }
py::object path_call(const char* name) { return nuvra::import("os.path", name); }
bool present(const std::string& path) { return nuvra::truth(path_call("lexists")(path)); }
bool is_folder(const std::string& path) { return nuvra::truth(path_call("isdir")(path)) && !nuvra::truth(path_call("islink")(path)); }
void remove_tree(const std::string& path) {
  if (is_folder(path)) nuvra::import("shutil", "rmtree")(path, py::arg("ignore_errors") = true);
  else if (present(path)) os_call("unlink")(path);
}

// A private folder holds its lock file, locked (flock) by its export for as long as that runs; the
// kernel lets go of the lock when the export ends however it ends, so a lock that can be taken
// marks a folder nobody works in, whatever process ids are reused meanwhile.
constexpr const char* kLockedPrefix = ".nuvra-export-locked-";
constexpr const char* kLockName = "/.lock";

constexpr int kHeld = -1, kNoLocks = -2;
constexpr int kAttempts = 16;  // new private folders taken by others before one is this export's

// The lock of the private folder `area`, taken without waiting: its descriptor; kHeld when another
// process holds it (or removed the folder meanwhile), kNoLocks when it cannot be taken here (a file
// system without locks, say). The lock file is made when missing: a folder its export has not
// locked yet goes to whoever locks it first.
int take_lock(const std::string& area) {
  const std::string path = area + kLockName;
  nuvra::core::FileLock lock(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return lock.error() == ENOENT ? kHeld : kNoLocks;
  if (const int error = lock.take(LOCK_EX); error != 0) return error == EWOULDBLOCK ? kHeld : kNoLocks;
  // The file locked is still the one the folder holds (not one a remover unlinked meanwhile).
  if (!lock.names(path)) return kHeld;
  return lock.release();
}

// The private folders a killed export left in `out`: those whose lock can be taken. One an older
// kit made carries no lock and is judged by the process id in its name, which no longer runs.
void remove_left_over_areas(const std::string& out) {
  for (auto entry : os_call("listdir")(out)) {
    const std::string name = nuvra::str_text(entry);
    if (!name.starts_with(kAreaPrefix)) continue;
    const std::string area = out + "/" + name;
    if (name.starts_with(kLockedPrefix)) {
      if (!is_folder(area)) continue;
      const int fd = take_lock(area);
      if (fd < 0) continue;
      quietly([&] { remove_tree(area); });
      ::close(fd);
      continue;
    }
    const std::string rest = name.substr(std::char_traits<char>::length(kAreaPrefix));
    const size_t dash = rest.find('-');
    long pid = 0;
    try {
      pid = std::stol(rest.substr(0, dash));
    } catch (const std::exception&) {
      continue;
    }
    if (pid <= 0) continue;
    try {
      os_call("kill")(pid, 0);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ProcessLookupError)) quietly([&] { remove_tree(area); });
      else nuvra::rethrow_unless_ordinary(e);
    }
  }
}

void flush_folder(const std::string& path) {
  quietly([&] {
    py::object fd = os_call("open")(path, os_call("O_RDONLY"));
    try {
      os_call("fsync")(fd);
    } catch (...) {
      nuvra::park_if_thread_exit();
      os_call("close")(fd);
      throw;
    }
    os_call("close")(fd);
  });
}

}  // namespace

void quietly(const std::function<void()>& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  } catch (...) {
    nuvra::rethrow_unless_ordinary();
  }
}

Staging::Staging(std::string out) : out_(std::move(out)) {
  made_out_ = !present(out_);
  try {
    // Every missing folder on the way is made here, and taken back with the output folder; one
    // another process makes meanwhile is its own.
    std::vector<std::string> missing;
    for (std::string at = out_; made_out_ && !at.empty() && !present(at);) {
      missing.push_back(at);
      std::string parent = nuvra::str_text(path_call("dirname")(at));
      if (parent == at) break;
      at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      try {
        os_call("mkdir")(*it);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileExistsError) || !is_folder(*it)) throw;
        continue;
      }
      made_.push_back(*it);
    }
    remove_left_over_areas(out_);
    make_area();
  } catch (...) {
    nuvra::park_if_thread_exit();
    remove_made();
    throw;
  }
}

void Staging::make_area() {
  // Another export that finds the new folder before it is locked takes it for a leftover and
  // removes it; a fresh one is made then. Where no lock can be taken the folder goes unlocked: a
  // killed export's then stays, as nothing can tell it from a running one's.
  for (int attempt = 0;; ++attempt) {
    area_ = nuvra::str_text(nuvra::import("tempfile", "mkdtemp")(py::arg("prefix") = kLockedPrefix, py::arg("dir") = out_));
    lock_ = take_lock(area_);
    if (lock_ != kHeld) break;
    quietly([&] { remove_tree(area_); });
    area_.clear();
    if (attempt == kAttempts) {
      errno = EAGAIN;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, out_.c_str());
      throw py::error_already_set();
    }
  }
}

Staging::~Staging() {
  nuvra::park_if_detached();
  if (!area_.empty()) quietly([&] { remove_tree(area_); });
  release_lock();
}

// The folders this export made, innermost first, as far as they are empty: what it placed is gone
// by now, and what another process put there meanwhile stays, with the folders on its way.
void Staging::remove_made() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) quietly([&] { os_call("rmdir")(*it); });
  made_.clear();
}

void Staging::release_lock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void name_the_destination(py::error_already_set& e, const std::string& staged, const std::string& final) {
  py::object error = e.value();
  py::object filename = error.attr("filename");
  // A relative name is one an unpacked archive gave its member, below `staged`.
  const bool inside = py::isinstance<py::str>(filename) && (nuvra::str_text(filename).starts_with(staged) ||
                                                            !nuvra::str_text(filename).starts_with("/"));
  if (!py::type::of(error).is(py::handle(PyExc_OSError)) || error.attr("errno").is_none() ||
      !(filename.is_none() || inside))
    throw e;
  py::object named = py::handle(PyExc_OSError)(error.attr("errno"), error.attr("strerror"), final);
  nuvra::raise_from(e, named);
}

void Staging::place(std::string staged, std::string destination) {
  for (const auto& [from, to] : placed_)
    if (to == destination) return;  // the same entity met twice fills one folder
  placed_.emplace_back(std::move(staged), std::move(destination));
}

void Staging::make_folder(std::string path) { folders_.push_back(std::move(path)); }

void Staging::make_parents(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string at = nuvra::str_text(path_call("dirname")(path)); !at.empty() && !present(at);
       at = nuvra::str_text(path_call("dirname")(at)))
    missing.push_back(at);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    os_call("mkdir")(*it);
    made_.push_back(*it);
  }
}

void Staging::commit() {
  for (const std::string& folder : folders_) {
    if (present(folder)) continue;
    make_parents(folder);
    os_call("mkdir")(folder);
    made_.push_back(folder);
  }
  for (const auto& [staged, destination] : placed_) {
    make_parents(destination);
    std::string aside;
    if (present(destination)) {
      aside = area_ + "/.aside-" + std::to_string(moved_.size());
      if (is_folder(destination)) {
        os_call("rename")(destination, aside);
      } else {
        // A file stays in place until the new one takes its name (moved aside where no link can be made).
        try {
          os_call("link")(destination, aside, py::arg("follow_symlinks") = false);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_OSError)) throw;
          os_call("rename")(destination, aside);
        }
      }
    }
    moved_.push_back({destination, aside});
    os_call("replace")(staged, destination);
  }
  for (const auto& [staged, destination] : placed_) flush_folder(nuvra::str_text(path_call("dirname")(destination)));
}

void Staging::roll_back() {
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    const auto& [destination, aside] = *it;
    quietly([&] {
      if (aside.empty()) {
        remove_tree(destination);
      } else if (is_folder(aside)) {
        remove_tree(destination);
        os_call("rename")(aside, destination);
      } else {
        os_call("replace")(aside, destination);
      }
    });
  }
  moved_.clear();
  quietly([&] { remove_tree(area_); });
  area_.clear();
  release_lock();
  remove_made();
}

}  // namespace orchestration
