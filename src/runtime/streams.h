// The stream envelope at the CPython edge: the field map a processor publishes and the fields it
// reads back, with the JSON of "data" written and read natively (core: runtime/core/envelope.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// json.dumps(data, cls=JsonEncoder) as ASCII bytes: same text, same errors (keys that are not
// str/int/float/bool/None, circular structures); unknown values go through JsonEncoder.default.
NUVRA_API py::bytes envelope_json(py::handle data);

// json.dumps(data) as ASCII bytes, no encoder installed: a value JSON cannot represent is a
// TypeError "Object of type X is not JSON serializable", as with the standard encoder.
NUVRA_API py::bytes plain_json(py::handle data);

// json.loads of bytes (decoded as strict UTF-8) or text, with Python's own errors.
NUVRA_API py::object parse_json(py::handle text);

// repr(float): the shortest text that reads back as the same double.
NUVRA_API std::string float_text(double value);

// Bytes as strict UTF-8 text (UnicodeDecodeError otherwise); text unchanged; else str(value).
NUVRA_API py::str decode_text(py::handle value);

// The envelope of one entry, in field order: "data", "timestamp" (now, wall clock), then
// "correlation_id" and "unique_id" when they are non-empty text.
NUVRA_API py::dict envelope_fields(py::handle data, py::handle correlation_id, py::handle unique_id);

// A XREAD/XREADGROUP reply's streams as (name, entries) pairs, whether the client hands a list
// (RESP2) or a mapping (RESP3); None gives none.
NUVRA_API py::list stream_pairs(py::handle reply);

// A Redis error reply saying the consumer group exists already (XGROUP CREATE's BUSYGROUP).
NUVRA_API bool is_busygroup(const py::error_already_set& e);

// The longest correlation or unique id an entry may carry: both are echoed into the reply.
inline constexpr size_t kLongestEntryId = 1024;

// What a reader takes from an entry's field map (keys as bytes, or text from a decoding client).
// An entry without "data", or with an id longer than kLongestEntryId bytes, is a ValueError
// saying so: it cannot be served, and the caller's error line names it.
struct EntryFields {
  py::object data;            // the parsed "data"
  double timestamp = 0.0;     // "timestamp" (0 when missing)
  py::object correlation_id;  // None when missing or empty
  py::object unique_id;       // None when missing or empty
};
NUVRA_API EntryFields parse_entry_fields(py::handle fields);

// The id field `name` of an entry that could not be parsed, as text, when it is non-empty UTF-8
// within kLongestEntryId; else None. Where its sender waits, an unreadable entry is answered.
NUVRA_API py::object readable_entry_id(py::handle fields, const char* name);

}  // namespace nuvra
