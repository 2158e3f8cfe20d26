// Files the kit writes for users, replaced whole (runtime/core/replacing_file.h): errors are
// OSErrors naming the file, and the GIL is let go while the bytes go to disk.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "runtime/core/replacing_file.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Replaces the file at `path` with `data`, whole: the folder holds the old file or the new one
// after any failure, and no temporary name.
NUVRA_API void replace_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes `data` to `path` as a new file, whole, where no name is: a name there, even one made while
// the bytes were written, is a FileExistsError naming `path`, and stays as it was.
NUVRA_API void create_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// The `with replacing(path) as f:` of native code: `write` gets a binary Python file; when it
// returns, the file replaces `path` whole; when it raises, the file is dropped, the destination
// stays as it was, and a write error that names no file names `path`.
NUVRA_API void write_replacing(const std::string& path, const std::function<void(py::object)>& write,
                               mode_t mode = 0644);

// A path argument as the bytes the system takes (os.fsencode): any name a folder can hold.
NUVRA_API std::string file_system_path(py::handle path);

// Raises the OSError of a failed write: its errno, its text and the file's name.
[[noreturn]] NUVRA_API void raise_os_error(const core::FileError& error);

// Binds replace_file(path, data, mode=0o644), create_file(path, data, mode=0o644) and
// replacing(path, mode=0o644) into `m`.
NUVRA_API void bind_file_writes(py::module_& m);

}  // namespace nuvra
