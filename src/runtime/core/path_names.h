// Whether a name taken from a document or a caller may be joined under a directory as one
// folder or file name without leaving it. Plain C++, so the rule is tested on its own.
#pragma once

#include <string_view>

namespace nuvra::core {

// Refused: the empty name and "." (they join to the directory itself, so an entity named so would
// take the folder of all of them), ".." (its parent), any name holding a separator ("/", or "\"
// that Windows paths use), which also covers every absolute POSIX name.
inline bool is_safe_path_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace nuvra::core
