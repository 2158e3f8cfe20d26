// The envelope's JSON reader on any text, and its writers on what it read: written back the
// way json.dumps writes, the text reads as the same tree, and writing that tree again gives the
// same text. Floats written as repr read back as the same double.
#include <cstring>
#include <string>

#include "check.h"
#include "json_tree.h"
#include "runtime/core/envelope.h"

using fuzzing::Json;
using nuvra::core::JsonError;
using nuvra::core::JsonReader;

namespace {

bool parse(std::string_view text, Json& out) {
  fuzzing::TreeBuilder b;
  try {
    out = JsonReader<fuzzing::TreeBuilder>(text, b).parse();
    return true;
  } catch (const JsonError& e) {
    FUZZ_CHECK(e.pos <= text.size());
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    std::string repr;
    nuvra::core::append_json_double(repr, d);
    Json back;
    FUZZ_CHECK(parse(repr, back));
    FUZZ_CHECK(back.kind == Json::kReal && fuzzing::same_double(back.real, d));
  }
  Json tree;
  if (!parse(text, tree)) return 0;
  std::string written;
  fuzzing::dump(written, tree);
  Json again;
  FUZZ_CHECK(parse(written, again));
  FUZZ_CHECK(fuzzing::same(tree, again));
  std::string rewritten;
  fuzzing::dump(rewritten, again);
  FUZZ_CHECK(rewritten == written);
  return 0;
}
