/*
 * Writes files whole, either over an existing name or only where no name is, from bytes in hand or
 * through a Python stream. Each route builds a core::ReplacingFile, fills it and commits it last,
 * so an error before the commit leaves the object to be destroyed uncommitted. File work in core
 * runs without the GIL and reports core::FileError, which raise_os_error turns into a Python
 * OSError carrying the path.
 */
#include "runtime/file_writes.h"

#include <memory>
#include <utility>

#include "runtime/blocking.h"
#include "runtime/core/replacing_file.h"
#include "runtime/module.h"

namespace nuvra {

namespace {

// The context manager behind `replacing`: a binary file to write on entry, put in place of the
// destination when the block ends without an exception, discarded when it raises.
class Replacing {
 public:
  Replacing(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

  py::object enter() {
    // Either member still set means a block is open; exit() empties both.
    if (file_ || stream_) value_error("replacing() of '" + shown() + "' was entered already");
    try {
      WithoutGil released;
      // `released` goes out of scope before the handler runs, so raise_os_error can call Python
      // there.
      file_ = std::make_unique<core::ReplacingFile>(path_, mode_);
    } catch (const core::FileError& e) {
      raise_os_error(e);
    }
    // closefd=False leaves the descriptor with file_: closing the stream flushes it but keeps the
    // descriptor open for commit().
    stream_ = py::module_::import("builtins").attr("open")(file_->fd(), "wb", py::arg("closefd") = false);
    return stream_;
  }

  bool exit(py::handle type, py::handle value, py::handle) {
    if (!file_) return false;
    // Held in locals from here on, so every way out drops the file unless commit() ran, and a
    // second exit() finds nothing to do.
    std::unique_ptr<core::ReplacingFile> file = std::move(file_);
    py::object stream = std::exchange(stream_, py::object());
    if (!type.is_none()) {
      // The block's own exception is the one the caller sees; a close that fails after it adds nothing.
      try {
        stream.attr("close")();
      } catch (py::error_already_set& e) {
        rethrow_unless_ordinary(e);
      }
      // A write of the block that failed (a full disk) names no file: this one is the file.
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_OSError)) &&
          value.attr("filename").is_none() && !value.attr("errno").is_none()) {
        // OSError picks its subclass from the errno, so EACCES still arrives as PermissionError,
        // now with the destination as its filename.
        py::object named = py::handle(PyExc_OSError)(value.attr("errno"), value.attr("strerror"),
                                                     py::module_::import("os").attr("fsdecode")(py::bytes(path_)));
        // PyException_SetCause steals a reference, hence the inc_ref; the first error stays
        // visible as __cause__.
        PyException_SetCause(named.ptr(), value.inc_ref().ptr());
        PyErr_SetObject(PyExc_OSError, named.ptr());
        throw py::error_already_set();
      }
      // False lets the block's exception carry on to the caller.
      return false;
    }
    try {
      stream.attr("close")();  // flushes what the stream buffered: a full disk says so here
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      // An OSError built from a message alone has errno None and is reported as EIO.
      const int err = static_cast<int>(py::int_(e.value().attr("errno").is_none() ? py::int_(EIO) : e.value().attr("errno")));
      raise_os_error(core::FileError(err, path_));
    }
    try {
      WithoutGil released;
      // Must follow the close: until then the last bytes may still sit in the stream's buffer.
      file->commit();
    } catch (const core::FileError& e) {
      raise_os_error(e);
    }
    return false;
  }

 private:
  std::string shown() const { return str_text(py::module_::import("os").attr("fsdecode")(py::bytes(path_))); }

  std::string path_;
  mode_t mode_;
  std::unique_ptr<core::ReplacingFile> file_;
  // Declared after file_ and so destroyed before it: a last flush still finds the descriptor open.
  py::object stream_;
};

// Checked as a long, before narrowing to mode_t could change the value: 0o7777 passes, -1 and
// 0o10000 are refused.
mode_t file_mode(long mode) {
  if (mode < 0 || mode > 07777) value_error("mode must be a permission mode from 0 to 0o7777, not " + std::to_string(mode));
  return static_cast<mode_t>(mode);
}

}  // namespace

namespace {

// `data` is read without the GIL, so it must view memory that no Python code can change meanwhile.
void write_file(const std::string& path, std::string_view data, mode_t mode, bool replace) {
  try {
    WithoutGil released;
    core::ReplacingFile file(path, mode);
    file.write(data);
    replace ? file.commit() : file.commit_new();
  } catch (const core::FileError& e) {
    raise_os_error(e);
  }
}

}  // namespace

void replace_file(const std::string& path, std::string_view data, mode_t mode) { write_file(path, data, mode, true); }

void create_file(const std::string& path, std::string_view data, mode_t mode) { write_file(path, data, mode, false); }

// Does for C++ callers what a with statement does: `write` gets the stream, and returning normally
// commits.
void write_replacing(const std::string& path, const std::function<void(py::object)>& write, mode_t mode) {
  Replacing replacing(path, mode);
  py::object file = replacing.enter();
  try {
    write(file);
  } catch (py::error_already_set& e) {
    park_if_thread_exit();
    replacing.exit(e.type(), e.value(), e.trace());  // raises the error named, when it names no file
    throw;
  }
  replacing.exit(py::none(), py::none(), py::none());
}

std::string file_system_path(py::handle path) {
  py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  return std::string(encoded);
}

void raise_os_error(const core::FileError& error) {
  py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(error.path));
  // Set after the Python calls above, which may change errno themselves; EEXIST, for one, becomes
  // FileExistsError.
  errno = error.code().value();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

namespace {

// The bytes to write: a bytes-like object as it is, text as UTF-8 (text UTF-8 cannot hold is refused).
std::string data_bytes(py::handle data) {
  if (PyUnicode_Check(data.ptr())) return std::string(py::bytes(data.attr("encode")("utf-8")));
  Py_buffer view;
  // Needs one contiguous block: memoryview(b)[::2] raises BufferError here.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_CONTIG_RO) != 0) throw py::error_already_set();
  // The copy lets write_file release the GIL while another thread alters a bytearray.
  std::string bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace

void bind_file_writes(py::module_& m) {
  // Has no constructor for Python, so instances come from replacing() alone.
  py::class_<Replacing>(m, "_Replacing")
      .def("__enter__", &Replacing::enter)
      .def("__exit__", &Replacing::exit);
  m.def(
      "replacing",
      [](py::handle path, long mode) { return Replacing(file_system_path(path), file_mode(mode)); },
      py::arg("path"), py::arg("mode") = 0644,
      "A context manager giving a binary file that replaces `path` whole when the block ends without an "
      "error (a temporary in the same folder, flushed, renamed over it), and is dropped when it raises.");
  struct Writer {
    const char* name;
    bool replace;
    const char* doc;
  };
  for (const Writer& w : {
           Writer{"replace_file", true,
                  "Replaces the file at `path` with `data` (bytes, or text written as UTF-8) whole: after any failure "
                  "the folder holds the old file or the new one, and no temporary name."},
           Writer{"create_file", false,
                  "Writes `data` to `path` as a new file, whole, as replace_file does, but only where no name is: a "
                  "name there, even one made while the bytes were written, is a FileExistsError and stays as it was."},
       })
    m.def(
        w.name,
        [replace = w.replace](py::handle path, py::handle data, long mode) {
          // Path, data and mode are all converted before write_file starts, so a bad argument
          // touches no file.
          write_file(file_system_path(path), data_bytes(data), file_mode(mode), replace);
        },
        py::arg("path"), py::arg("data"), py::arg("mode") = 0644, w.doc);
}

}  // namespace nuvra
