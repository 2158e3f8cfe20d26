// The float32 picker against the general JSON reader: whenever it picks, the text is JSON and
// the member it names holds exactly the numbers it gave (cast to float32 as NumPy would), in a
// rectangular nest of its shape. Its writer's text picks back to the same floats.
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "json_tree.h"
#include "runtime/core/float32_json.h"

using fuzzing::Json;
using nuvra::core::Float32Nest;
using nuvra::core::Float32Picker;

namespace {

const Json* member(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (size_t i = 0; i + 1 < object.items.size(); i += 2)
    if (object.items[i].text == key) found = &object.items[i + 1];
  return found;
}

// The shape and float32 values of a rectangular nest of numbers, as NumPy would make them.
bool flatten(const Json& j, size_t level, Float32Nest& out) {
  if (j.kind != Json::kArray) {
    if (level != out.shape.size()) return false;
    switch (j.kind) {
      case Json::kBool: out.values.push_back(j.flag ? 1.0f : 0.0f); return true;
      case Json::kInt: out.values.push_back(static_cast<float>(std::strtoll(j.text.c_str(), nullptr, 10))); return true;
      case Json::kReal: out.values.push_back(static_cast<float>(j.real)); return true;
      default: return false;
    }
  }
  const auto n = static_cast<int64_t>(j.items.size());
  if (level == out.shape.size()) {
    out.shape.push_back(n);
  } else if (level > out.shape.size() || out.shape[level] != n) {
    return false;
  }
  for (const Json& item : j.items)
    if (!flatten(item, level + 1, out)) return false;
  return true;
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!fuzzing::same_double(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Float32Nest picked;
  if (!Float32Picker(text, "inputs", "sensors").pick(picked)) return 0;
  size_t count = 1;
  for (int64_t axis : picked.shape) count *= static_cast<size_t>(axis);
  FUZZ_CHECK(count == picked.values.size());

  fuzzing::TreeBuilder b;
  Json doc;
  try {
    doc = nuvra::core::JsonReader<fuzzing::TreeBuilder>(text, b).parse();
  } catch (const nuvra::core::JsonError&) {
    FUZZ_CHECK(!"picked from text that is no JSON");
  }
  FUZZ_CHECK(doc.kind == Json::kObject);
  const Json* inputs = member(doc, "inputs");
  const Json* holder = inputs != nullptr ? inputs : &doc;
  FUZZ_CHECK(holder->kind == Json::kObject);
  const Json* sensors = member(*holder, "sensors");
  FUZZ_CHECK(sensors != nullptr);
  Float32Nest expected;
  FUZZ_CHECK(flatten(*sensors, 0, expected));
  FUZZ_CHECK(expected.shape == picked.shape);
  FUZZ_CHECK(same_floats(expected.values, picked.values));

  std::string written = R"({"sensors": )";
  nuvra::core::append_float32_nest_json(written, picked.values.data(), picked.shape.data(), picked.shape.size());
  written += '}';
  Float32Nest back;
  FUZZ_CHECK(Float32Picker(written, "inputs", "sensors").pick(back));
  FUZZ_CHECK(back.shape == picked.shape);
  FUZZ_CHECK(same_floats(back.values, picked.values));
  return 0;
}
