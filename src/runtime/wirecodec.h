// Values, arrays and spaces to and from the wire bytes of the brevantic.v1 messages.
// The converters build message objects from these bytes in one call (FromString) and read
// received messages from their bytes (SerializeToString), so no field is touched from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/core/nesting.h"
#include "runtime/core/wire.h"
#include "runtime/classes.h"
#include "runtime/export.h"

namespace nuvra::codec {
namespace py = pybind11;

// The Python classes the codec dispatches on, looked up once.
struct Classes {
  // brevantic.v1 messages
  py::object data_type, data_type_tuple, data_type_map, data_type_none, stringified, data_type_array, numpy_array;
  py::object space, space_info, space_box, space_dict, space_discrete, space_graph, space_multi_binary,
      space_multi_discrete, space_sequence, space_text, space_tuple, space_constant;
  // gymnasium.spaces
  py::object box, discrete, multi_binary, multi_discrete, text, dict, tuple, sequence, graph;
  py::object env_spec;
  // numpy
  py::object np, ndarray, np_array, np_empty, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32;
};
NUVRA_API const Classes& classes();

// ---- nesting

// The per-thread nesting counters of reading (values and spaces hold each other) and of writing.
int& read_nesting();
int& write_nesting();

// ---- writing

// The gymnasium space kinds serialize routes, in its test order.
enum class SpaceKind { kNone, kBox, kDiscrete, kMultiBinary, kMultiDiscrete, kText, kDict, kTuple, kSequence, kGraph };
NUVRA_API SpaceKind space_kind(py::handle value);
// True for the values serialize turns into a DataType (rules for scalars, texts, bytes,
// sequences, arrays, dictionaries, environment specs and None).
NUVRA_API bool is_plain_value(py::handle value);

// The content of the DataType that carries `value` inside a container: spaces and
// to_proto results that are space messages go into its `space` field.
NUVRA_API void write_value(wire::Writer& w, py::handle value);
// The content of a DataTypeArray for an array or anything np.array accepts.
NUVRA_API void write_array(wire::Writer& w, py::handle array_like);
// The content of a NumpyArray.
NUVRA_API void write_numpy_array(wire::Writer& w, py::handle array);
// The content of the kind message of a space (SpaceBox, ..., SpaceSequence, SpaceGraph).
NUVRA_API void write_space_kind(wire::Writer& w, py::handle space, SpaceKind kind);
// The content of the Space that wraps what serialize makes of a space: its kind message,
// or for a sequence or graph the Space that serialize returns, nested once more.
NUVRA_API void write_space_wrapped(wire::Writer& w, py::handle space);
// The content of a SpaceConstant.
NUVRA_API void write_constant(wire::Writer& w, py::handle value);
// The Space field number of a kind (box, dict, ...), for wrapping kind messages.
NUVRA_API uint32_t space_field(SpaceKind kind);

// The finished bytes, and the message of class `cls` parsed from them.
NUVRA_API py::bytes take_bytes(wire::Writer& w);
NUVRA_API py::object to_message(py::handle cls, wire::Writer& w);
// The Space field that carries a message of this class (0: not a space message).
NUVRA_API uint32_t space_field_of_message(py::handle message);

// ---- reading

// A message's encoded bytes, kept alive by `holder`.
NUVRA_API std::string_view message_bytes(py::handle message, py::object& holder);

NUVRA_API py::object read_value(std::string_view data_type);
NUVRA_API py::object read_array(std::string_view data_type_array);
NUVRA_API py::object read_numpy_array(std::string_view numpy_array);
// A Space (or SpaceInfo) wrapper; nested wrappers are followed to any depth.
NUVRA_API py::object read_space(std::string_view space);
// One kind message, by the Space field number that would carry it.
NUVRA_API py::object read_space_kind(uint32_t field, std::string_view payload);
// The same, from a kind's message object.
NUVRA_API py::object read_space_kind_message(py::handle message, uint32_t field);

// The deserialize_space_<kind> static methods that both space readers offer.
NUVRA_API void add_space_kind_readers(ClassBuilder<Class>& cls);

// The wrapper error: "Unsupported space type: " followed by the printed class of Space.
[[noreturn]] NUVRA_API void unsupported_space();

// A space-wrapping message of another class, by its own fields: the first space field that is
// set goes to `read_member`, else a set "space" field to `read_nested`; the wrapper error otherwise.
using MessageReader = py::object (*)(py::object);
NUVRA_API py::object read_space_fields(py::handle message, MessageReader read_member, MessageReader read_nested);

}  // namespace nuvra::codec
