// JSON documents of the kit's entities: their scenario lists and the files they are loaded from.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// A scenario list as a document writes it: a Scenario gives its to_json(), a ScenarioSchema
// record its model_dump(), anything else (a mapping, typically) is taken unchanged.
NUVRA_API py::list scenario_forms(py::handle scenarios);

// The one JSON document in the UTF-8 file at `path`; the file is closed on every path.
// A missing file raises the platform's error; bytes that are not UTF-8, a ValueError naming the
// file; text that is not JSON, parse_json's.
NUVRA_API py::object read_json_file(const std::string& path);
// json.loads(text). Text that is not JSON (a file cut short, say) is refused in one line, a
// JSONDecodeError "<source> is not valid JSON: <reason>: line L column C (char P)", with no
// chained error: the line says all there is. `source` names where the text is from ("'x.json'").
NUVRA_API py::object parse_json(py::handle text, std::string_view source);

// What every reader of a document checks first. `what` names the document ("Agent",
// "AgentGroup"). Not a mapping: the kit's TypeError "<what> document must be a mapping, not
// <type>"; the document itself comes back, as a dict (a mapping of another kind is copied).
NUVRA_API py::dict require_document(py::handle data, std::string_view what);
// The same for a reader that also takes the document as JSON text, which it parses first
// (text that is not JSON raises the JSON reader's ValueError).
NUVRA_API py::dict document_from(py::handle data, std::string_view what);
// Not a list: the kit's TypeError "<what> document must be a list, not <type>".
NUVRA_API py::list require_document_list(py::handle data, std::string_view what);
// The value of a key the document cannot do without; when it lacks it, the kit's ValueError
// "<what> document lacks the required key '<key>'".
NUVRA_API py::object required_item(py::handle document, const char* key, std::string_view what);

// An entity's checkpoint location travels in its JSON form as config.model.checkpoint_uri (where
// trainers and export_local read it). `write_checkpoint_location` puts a location that is set
// (not None) there, in a form whose config has a model record; a kind without one (a controller)
// carries none. `checkpoint_location_of` is the location a form carries when it is not the
// ModelConfig default, else a null object: a form of an entity that never had one set.
NUVRA_API void write_checkpoint_location(py::handle form, py::handle location);
NUVRA_API py::object checkpoint_location_of(py::handle form);

}  // namespace nuvra
