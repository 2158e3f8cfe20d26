// A name found safe, joined under a directory, stays inside it as one entry directly in it.
#include <filesystem>
#include <string>

#include "check.h"
#include "runtime/core/path_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (!nuvra::core::is_safe_path_name(name)) return 0;
  const std::filesystem::path base = "/base/dir";
  const std::filesystem::path joined = (base / name).lexically_normal();
  const std::filesystem::path inside = joined.lexically_relative(base);
  FUZZ_CHECK(!inside.empty());
  size_t parts = 0;
  for (const auto& part : inside) {
    FUZZ_CHECK(part != "..");
    if (part != "." && !part.empty()) ++parts;
  }
  FUZZ_CHECK(parts == 1);
  FUZZ_CHECK(joined.parent_path() == base);
  return 0;
}
