// Room tried before pyarrow allocates with the GIL released (where a failed allocation ends the
// process), and failed allocations reported as MemoryErrors that say what was being built.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.h"

namespace fs = std::filesystem;

namespace ledgerrelay {

// pyarrow lets a failed allocation while it opens a Parquet writer escape as a C++ exception with
// the GIL released, which no caller survives. So the room it needs is tried first, here, where a
// failure is an ordinary MemoryError.
// The same holds for its writes (a column writer per column, made with the GIL released): each
// row group's write is given room for its columns' writers and buffers first.
constexpr size_t kOpenBytesPerColumn = 16384, kOpenBytes = size_t{16} << 20;
bool room_for(size_t columns, size_t extra) {
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(columns, kOpenBytesPerColumn, &bytes) &&
                    !__builtin_add_overflow(bytes, kOpenBytes, &bytes) && !__builtin_add_overflow(bytes, extra, &bytes);
  void* probe = fits ? std::malloc(bytes) : nullptr;
  std::free(probe);
  return probe != nullptr;
}
void room_to_open(size_t columns, const std::string& what) {
  if (!room_for(columns, 0))
    nuvra::raise(PyExc_MemoryError, "out of memory " + what + " of " + std::to_string(columns) + " columns");
}

// Opening a Parquet file to read it makes structures per column with the GIL released, where
// pyarrow lets a failed allocation escape the same way. Their room is tried first, from the size
// of the file's footer (its metadata, some bytes per column at the least).
constexpr size_t kReadBytesPerFooterByte = 16;
void room_to_read(const std::string& path) {
  unsigned char tail[8] = {};
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < sizeof tail) return;  // pyarrow's own error says what is wrong with it
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    const bool read = std::fseek(f, -static_cast<long>(sizeof tail), SEEK_END) == 0 && std::fread(tail, 1, sizeof tail, f) == sizeof tail;
    std::fclose(f);
    if (!read) return;
  }
  // Little-endian on disk, whatever the machine's order.
  const size_t footer = size_t{tail[0]} | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
  size_t bytes = 0;
  if (__builtin_mul_overflow(footer, kReadBytesPerFooterByte, &bytes) || !room_for(0, bytes))
    nuvra::raise(PyExc_MemoryError, "out of memory opening " + path + " (metadata of " + std::to_string(footer) +
                                        " bytes for its columns)");
}
py::object parquet_file(const std::string& path) {
  room_to_read(path);
  return bound("pq").attr("ParquetFile")(path);
}
py::object read_group(py::handle file, long group) {
  // On this thread alone: pyarrow's pool (mimalloc) keeps freed pages in the heap of the thread
  // that used them, and release_unused hands back only the calling thread's, so columns decoded
  // by pyarrow's own threads would stay resident between compactions, more with each new peak.
  return file.attr("read_row_group")(group, py::arg("use_threads") = false);
}

size_t times(size_t a, size_t b) {
  size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
  return out;
}

std::string with_commas(size_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A failed allocation as a MemoryError that says what was being built and how big it was.
std::string memory_text(const std::string& what, size_t rows, size_t columns) {
  if (rows == 0 && columns == 0) return "out of memory " + what;  // before any size was known
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(rows, columns, &bytes) && !__builtin_mul_overflow(bytes, size_t{8}, &bytes);
  return "out of memory " + what + ": " + with_commas(rows) + " rows of " + with_commas(columns) + " columns (" +
         (fits ? with_commas(bytes) + " bytes of values" : std::string("more than 2**64 bytes")) + ")";
}
[[noreturn]] void out_of_memory(const py::error_already_set* earlier, const std::string& message) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_MemoryError)(message);
  if (earlier != nullptr) nuvra::raise_from(*earlier, error);
  nuvra::raise(PyExc_MemoryError, message);
}

// An error's text, its type's name when it has none (a bare MemoryError).
std::string reason_of(const py::error_already_set& e) {
  std::string text = error_text(e);
  return text.empty() ? nuvra::type_name(e.value()) : text;
}

// A MemoryError, or pyarrow's report of a failed allocation in another error ("Couldn't
// deserialize thrift: std::bad_alloc").
bool failed_allocation(const py::error_already_set& e) {
  return e.matches(PyExc_MemoryError) || error_text(e).find("bad_alloc") != std::string::npos;
}

}  // namespace ledgerrelay
