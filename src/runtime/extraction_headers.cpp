// The extraction's reading of extended tar headers. tarfile hands a member's headers to
// TarInfo._proc_member, the hook it documents for subclasses; the kit's subclass reads pax
// headers, GNU long names and GNU sparse maps itself (bounded, framed as tarfile frames them since
// CPython 3.12.6, linear in their size: the interpreter's own reading is quadratic on some of
// them before 3.12.6) and leaves every other member to tarfile.
#include "runtime/extraction_headers.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/classes.h"
#include "runtime/core/tar_headers.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/once.h"
#include "runtime/text.h"

namespace nuvra::extraction_detail {
namespace {

constexpr std::uint64_t kBlock = 512;

// Extended headers being read on this thread: each fetches the header after it from inside its
// own reading, so a run of them nests.
thread_local int headers_in_a_row = 0;
struct InARow {
  InARow() { ++headers_in_a_row; }
  ~InARow() { --headers_in_a_row; }
  InARow(const InARow&) = delete;
  InARow& operator=(const InARow&) = delete;
};

std::string bytes_of(py::handle value) { return std::string(py::reinterpret_borrow<py::bytes>(value)); }
std::string name_of(py::handle info) { return bytes_of(import("os", "fsencode")(info.attr("name"))); }
std::uint64_t blocks_of(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// Passes over `count` bytes of the stream without keeping them (the stream's bound holds).
void skip(py::handle tar, std::uint64_t count) {
  py::object stream = tar.attr("fileobj");
  const auto at = int_argument<std::uint64_t>(stream.attr("tell")(), "tell");
  stream.attr("seek")(py::int_(at + count));
}

// The member an extended header belongs to is the next one: its name as tarfile reads it, or
// the header's own where no member follows.
std::string following_name(py::handle header, py::handle tar) {
  try {
    return name_of(header.attr("fromtarfile")(tar));
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (!e.matches(import("tarfile", "HeaderError"))) throw;
    return name_of(header);
  }
}

// The header after `header`, as tarfile fetches it: a header error there is a subsequent one.
py::object next_header(py::handle header, py::handle tar) {
  try {
    return header.attr("fromtarfile")(tar);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    if (!e.matches(import("tarfile", "HeaderError"))) throw;
    PyErr_SetObject(import("tarfile", "SubsequentHeaderError").ptr(), py::str(e.value()).ptr());
    throw py::error_already_set();
  }
}

py::list pairs_list(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  py::list out;
  for (const auto& [offset, size] : pairs) out.append(py::make_tuple(offset, size));
  return out;
}

// GNU sparse format 1.0: the map leads the member's data, in whole blocks; the data follows it.
void read_sparse_10(py::handle member, py::handle tar) {
  py::object stream = tar.attr("fileobj");
  core::SparseMap10 map;
  do {
    const std::string block = bytes_of(stream.attr("read")(kBlock));
    if (block.empty()) break;
    map.add(block);
  } while (map.wants_more());
  const auto pairs = map.pairs();
  if (!pairs) refuse_member(name_of(member), "its sparse map is malformed");
  member.attr("offset_data") = stream.attr("tell")();
  member.attr("sparse") = pairs_list(*pairs);
}

// The sparse map a pax header gives the member after it, in whichever of GNU's three formats.
void apply_sparse_map(py::handle next, py::handle tar, py::handle fields, const core::PaxRecords& parsed) {
  auto field = [&fields](const char* key) { return fields.attr("get")(key); };
  if (!field("GNU.sparse.map").is_none()) {  // format 0.1
    const std::string map = bytes_of(field("GNU.sparse.map").attr("encode")("utf-8", "surrogateescape"));
    const auto pairs = core::sparse_map_01(map);
    if (!pairs) refuse_member(name_of(next), "its sparse map is malformed");
    next.attr("sparse") = pairs_list(*pairs);
  } else if (!field("GNU.sparse.size").is_none()) {  // format 0.0: the map is this header's records
    std::vector<std::string_view> offsets, sizes;
    for (const core::PaxRecord& r : parsed.records) {
      if (r.keyword == "GNU.sparse.offset") offsets.push_back(r.value);
      if (r.keyword == "GNU.sparse.numbytes") sizes.push_back(r.value);
    }
    // Every number is read, the pairs are as many as the shorter list holds.
    std::vector<std::string_view> numbers;
    for (std::size_t i = 0; i < offsets.size() || i < sizes.size(); ++i)
      numbers.insert(numbers.end(), {i < offsets.size() ? offsets[i] : "0", i < sizes.size() ? sizes[i] : "0"});
    auto pairs = core::sparse_pairs(numbers);
    if (!pairs) refuse_member(name_of(next), "its sparse map is malformed");
    pairs->resize(std::min(offsets.size(), sizes.size()));
    next.attr("sparse") = pairs_list(*pairs);
  } else if (field("GNU.sparse.major").equal(py::str("1")) && field("GNU.sparse.minor").equal(py::str("0"))) {
    read_sparse_10(next, tar);
  }
}

// A pax header, as tarfile reads it since 3.12.6 (records, hdrcharset, the next header, sparse
// maps, the fields it replaces), with the kit's bounds and refusals.
py::object read_pax(py::handle header, py::handle tar) {
  const bool global = bytes_of(header.attr("type")) == "g";
  const std::string what = global ? "its global pax header" : "its pax header";
  const auto size = static_cast<std::uint64_t>(size_field(header));
  if (size > core::kMaxPaxHeaderBytes) {
    skip(tar, blocks_of(size));
    refuse_member(following_name(header, tar),
                  what + " is longer than " + std::to_string(core::kMaxPaxHeaderBytes) + " bytes");
  }
  const std::string data = bytes_of(tar.attr("fileobj").attr("read")(blocks_of(size)));
  const core::PaxRecords parsed = core::pax_records(data);
  if (!parsed.refusal.empty()) refuse_member(following_name(header, tar), what + " " + parsed.refusal);
  for (const core::PaxRecord& r : parsed.records)
    if ((r.keyword == "GNU.sparse.size" || r.keyword == "GNU.sparse.realsize") && !core::sparse_number(r.value))
      refuse_member(following_name(header, tar), what + " holds a sparse size that is no number");

  py::object fields = global ? tar.attr("pax_headers") : tar.attr("pax_headers").attr("copy")();
  py::object errors = tar.attr("errors");
  // Only the first hdrcharset counts: "BINARY" names are in the archive's own encoding.
  py::object encoding = py::str("utf-8");
  for (const core::PaxRecord& r : parsed.records) {
    if (r.keyword != "hdrcharset") continue;
    if (r.value == "BINARY") encoding = tar.attr("encoding");
    break;
  }
  py::object decode = header.attr("_decode_pax_field");
  py::object name_fields = import("tarfile", "PAX_NAME_FIELDS");
  for (const core::PaxRecord& r : parsed.records) {
    py::object keyword = decode(py::bytes(r.keyword.data(), r.keyword.size()), "utf-8", "utf-8", errors);
    const bool name = name_fields.contains(keyword);
    fields[keyword] = decode(py::bytes(r.value.data(), r.value.size()), name ? encoding : py::str("utf-8"),
                             name ? tar.attr("encoding") : py::str("utf-8"), errors);
  }

  py::object next = next_header(header, tar);
  apply_sparse_map(next, tar, fields, parsed);
  if (!global) {
    next.attr("_apply_pax_info")(fields, tar.attr("encoding"), errors);
    next.attr("offset") = header.attr("offset");
    if (fields.contains("size")) {
      // The size replaced, the next header starts elsewhere.
      py::object offset = next.attr("offset_data");
      if (truth(next.attr("isreg")()) || !import("tarfile", "SUPPORTED_TYPES").contains(next.attr("type"))) {
        py::object data = next.attr("_block")(next.attr("size"));
        offset = py::reinterpret_steal<py::object>(PyNumber_Add(offset.ptr(), data.ptr()));
      }
      if (!offset) throw py::error_already_set();
      tar.attr("offset") = offset;
    }
  }
  return next;
}

// A GNU long name or long link: at most a name the system takes and its NUL.
py::object read_long_name(py::handle header, py::handle tar) {
  const auto size = static_cast<std::uint64_t>(size_field(header));
  if (size > core::kMaxLongNameBytes) {
    const bool link = bytes_of(header.attr("type")) == "K";
    skip(tar, blocks_of(size));
    refuse_member(following_name(header, tar), std::string(link ? "its target" : "its name") + " is longer than " +
                                                   std::to_string(core::kMaxPathBytes) + " bytes");
  }
  return import("tarfile", "TarInfo").attr("_proc_gnulong")(header, tar);
}

py::object proc_member(py::object self, py::object tar) {
  const std::string type = bytes_of(self.attr("type"));
  const bool long_name = type == "L" || type == "K";
  if (long_name || type == "x" || type == "g" || type == "X") {
    InARow nested;
    if (headers_in_a_row > core::kMaxExtendedHeaders)
      refuse_member(name_of(self), "it comes after " + std::to_string(core::kMaxExtendedHeaders) +
                                       " other extended headers in a row");
    return long_name ? read_long_name(self, tar) : read_pax(self, tar);
  }
  py::object member;
  try {
    const py::object& base = once([] { return py::object(import("tarfile", "TarInfo").attr("_proc_member")); });
    member = base(self, tar);
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    // tarfile reads an old GNU sparse header's extension blocks past the end of the data.
    if (type == "S" && e.matches(PyExc_IndexError)) refuse_member(name_of(self), "it ends inside its sparse map");
    throw;
  }
  // Its numbers are base-256 fields of either sign: a negative size would send reading back.
  if (type == "S") {
    const py::int_ zero(0);
    for (py::handle pair : py::tuple(member.attr("sparse")))
      for (py::handle number : py::tuple(py::reinterpret_borrow<py::object>(pair))) {
        const int negative = PyObject_RichCompareBool(number.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative != 0) refuse_member(name_of(member), "its sparse map is malformed");
      }
  }
  return member;
}

}  // namespace

std::int64_t size_field(py::handle info) {
  py::object size = info.attr("size");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < 0)
    refuse_member(name_of(info), "its size field is out of range (" + echo_text(py::str(size), 40) + ")");
  return value;
}

py::object tarinfo_type() {
  return once([] {
    py::object package = py::module_::import("nuvra_core");
    py::dict ns;
    ns["__module__"] = package.attr("__name__");
    ns["__qualname__"] = "_BoundedTarInfo";
    ns["__slots__"] = py::tuple();
    ns["_proc_member"] = function(FunctionSpec{.name = "_proc_member", .qualname = "_BoundedTarInfo._proc_member",
                                               .module = package, .params = {"self", "tarfile"}},
                                  proc_member);
    return import("builtins", "type")("_BoundedTarInfo", py::make_tuple(import("tarfile", "TarInfo")), ns);
  });
}

}  // namespace nuvra::extraction_detail
