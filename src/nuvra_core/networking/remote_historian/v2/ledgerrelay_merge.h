// Merging part files into a parts folder's compacted file: the folder's state, its new parts and
// one compaction step.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_seen.h"

namespace ledgerrelay {

struct Merged {
  size_t rows = 0, repeats = 0;
};

// The compacted file of a parts folder: the rows of its parts up to the one its mark names, each
// once, in part order. A later merge of the folder reads it before any part.
constexpr const char* kCompacted = "compacted.parquet";
std::string compacted_in(const std::string& dir);
std::string mark_path(const std::string& base);

// An output's compaction, from the first one to the stop: its dedupe and its mark (how many
// compactions went through, and the last part index in the compacted file).
struct Output {
  Seen seen;
  long generation = 0, through = -1;
  bool adopted_taken = false, failing = false;
  std::string mark() const { return std::to_string(generation) + " " + std::to_string(through); }
};

// The folder's compacted file as its last compaction left it: one cut short by a crash is undone
// (its parts are still there). Its rows are remembered when `index` (this process did not write it).
void load(Output& o, const std::string& dir, bool index);
// Each output this process compacts, by parts folder (used with the GIL held), loaded when first met.
std::unordered_map<std::string, std::unique_ptr<Output>>& outputs();
Output& output_of(const std::string& dir);

std::string joined_path(py::handle directory, const std::string& name);
// Removes a parts folder whose rows are in the file (a folder it cannot remove named in one line).
void remove_parts_folder(const std::string& dir);
// The part files of a folder not yet in its compacted file, in writing order (those it already
// holds are removed).
std::vector<std::string> new_parts(const std::filesystem::path& dir, long through);

// One compaction of a folder: the adopted folders' files and its own new parts into its
// compacted file; then the mark moves on and what was merged is removed.
Merged compact_step(Output& o, const std::string& dir, const std::vector<std::string>& adopted);
// Whether one part holds no repeated row, so that it is the final file as it is (`vouched`:
// digests of parts known to hold none).
bool moves_whole(const std::string& path, const Digests& vouched);

}  // namespace ledgerrelay
