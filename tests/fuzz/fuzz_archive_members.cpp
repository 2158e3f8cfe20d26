// A tar stream read as the extraction reads its member table (ustar and GNU headers, size fields
// in octal or base-256 of either sign, GNU long names, pax path and linkpath with whatever bytes
// they hold, the kit's bounds on those headers and on runs of them), judged by the member check,
// and every table it accepts written into a model of the extraction's writer: the writer never
// fails halfway (a hard link to its own path included), and no link of the tree it leaves
// resolves outside the destination.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "runtime/core/archive_members.h"
#include "runtime/core/tar_headers.h"

namespace {

using nuvra::core::ArchiveMember;
using nuvra::core::MemberKind;

constexpr std::size_t kBlock = 512;

std::string field(std::string_view block, std::size_t at, std::size_t size) {
  std::string_view f = block.substr(at, size);
  return std::string(f.substr(0, f.find('\0')));  // tarfile's nts(): up to the first NUL
}

// A size field as tarfile's nti() reads it: base-256 after a 0x80 (positive) or 0xff (negative)
// byte, else octal (other bytes skipped here, where tarfile would end the archive). Nullopt for a
// size the extraction refuses: negative, or past 63 bits.
std::optional<long long> size_field(std::string_view block) {
  const std::string_view f = block.substr(124, 12);
  const auto lead = static_cast<unsigned char>(f[0]);
  if (lead == 0x80 || lead == 0xff) {
    if (lead == 0xff) return std::nullopt;  // -(256**11 - n) is below zero for every n
    unsigned __int128 value = 0;
    for (std::size_t i = 1; i < f.size(); ++i) value = value << 8 | static_cast<unsigned char>(f[i]);
    if (value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(value);
  }
  long long value = 0;
  for (char c : f)
    if (c >= '0' && c <= '7') value = value * 8 + (c - '0');
  return value;
}

MemberKind kind_of(char type) {
  switch (type) {
    case '0': case '\0': case '7': case 'S': return MemberKind::kFile;
    case '1': return MemberKind::kHardlink;
    case '2': return MemberKind::kSymlink;
    case '3': case '4': return MemberKind::kDevice;
    case '5': return MemberKind::kFolder;
    case '6': return MemberKind::kFifo;
    default: return MemberKind::kOther;
  }
}

// The member table, or nullopt where the extraction refuses the archive's headers.
std::optional<std::vector<ArchiveMember>> members_of(std::string_view tar) {
  std::vector<ArchiveMember> out;
  std::map<std::string, std::string> global, local;
  std::string long_name, long_link;
  bool has_long_name = false, has_long_link = false;
  int in_a_row = 0;  // extended headers since the last member
  for (std::size_t at = 0; at + kBlock <= tar.size() && out.size() < 64;) {
    const std::string_view block = tar.substr(at, kBlock);
    if (block.find_first_not_of('\0') == std::string_view::npos) break;
    const std::optional<long long> size = size_field(block);
    if (!size) return std::nullopt;
    const char type = block[156];
    const bool extended = type == 'L' || type == 'K' || type == 'x' || type == 'g' || type == 'X';
    if (extended && ++in_a_row > nuvra::core::kMaxExtendedHeaders) return std::nullopt;
    // The bounds hold before anything of the header is read.
    if ((type == 'L' || type == 'K') && static_cast<std::size_t>(*size) > nuvra::core::kMaxLongNameBytes) return std::nullopt;
    if ((type == 'x' || type == 'g' || type == 'X') && static_cast<std::size_t>(*size) > nuvra::core::kMaxPaxHeaderBytes)
      return std::nullopt;
    const std::size_t blocks = (static_cast<std::size_t>(*size) + kBlock - 1) / kBlock;
    const std::size_t data_at = at + kBlock;
    const std::string_view data = tar.substr(std::min(data_at, tar.size()), static_cast<std::size_t>(*size));
    at = data_at + blocks * kBlock;
    if (type == 'L' || type == 'K') {
      std::string text(data.substr(0, data.find('\0')));
      (type == 'L' ? long_name : long_link) = text;
      (type == 'L' ? has_long_name : has_long_link) = true;
      continue;
    }
    if (type == 'x' || type == 'g' || type == 'X') {
      const nuvra::core::PaxRecords parsed = nuvra::core::pax_records(data);
      if (!parsed.refusal.empty()) return std::nullopt;
      for (const nuvra::core::PaxRecord& r : parsed.records)
        (type == 'g' ? global : local)[std::string(r.keyword)] = std::string(r.value);
      continue;
    }
    in_a_row = 0;
    ArchiveMember m;
    m.name = field(block, 0, 100);
    if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
      const std::string prefix = field(block, 345, 155);
      if (!prefix.empty()) m.name = prefix + "/" + m.name;
    }
    m.link = field(block, 157, 100);
    m.kind = kind_of(type);
    if (has_long_name) m.name = long_name;
    if (has_long_link) m.link = long_link;
    std::map<std::string, std::string> pax = global;
    for (auto& [k, v] : local) pax[k] = v;
    if (auto p = pax.find("path"); p != pax.end()) m.name = p->second;
    if (auto p = pax.find("linkpath"); p != pax.end()) m.link = p->second;
    if (m.kind == MemberKind::kFolder)
      while (m.name.size() > 1 && m.name.back() == '/') m.name.pop_back();
    out.push_back(std::move(m));
    local.clear();
    has_long_name = has_long_link = false;
  }
  return out;
}

// The tree the writer makes: every path below the destination, a folder or what else is there.
struct Entry {
  MemberKind kind;
  std::string link;
};
using Path = std::vector<std::string>;
using Tree = std::map<Path, Entry>;

bool is_folder(const Tree& tree, const Path& path) {
  auto it = tree.find(path);
  return it != tree.end() && it->second.kind == MemberKind::kFolder;
}

// The writer's steps (open_folder, clear_place, the member itself), each checked to succeed.
void write(Tree& tree, const ArchiveMember& m, const nuvra::core::PlannedMember& p) {
  if (p.path.empty()) return;
  for (const std::string& part : p.path) {
    FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.size() <= 255);
    FUZZ_CHECK(part.find('\0') == std::string::npos && part.find('/') == std::string::npos);
  }
  Path parent;
  for (std::size_t i = 0; i + 1 < p.path.size(); ++i) {
    parent.push_back(p.path[i]);
    auto it = tree.find(parent);
    if (it == tree.end()) {
      tree[parent] = Entry{MemberKind::kFolder, ""};
    } else {
      FUZZ_CHECK(it->second.kind == MemberKind::kFolder);  // a file or link on the way fails the writer
    }
  }
  auto here = tree.find(p.path);
  if (m.kind == MemberKind::kFolder) {
    if (here != tree.end() && here->second.kind != MemberKind::kFolder) {
      // clear_place: what is there goes, and with it anything recorded below it
      tree.erase(here);
    }
    tree.emplace(p.path, Entry{MemberKind::kFolder, ""});
    return;
  }
  FUZZ_CHECK(!is_folder(tree, p.path));  // a folder in the way fails the writer
  if (p.unchanged) {  // a hard link to its own path: the file stays as it is
    FUZZ_CHECK(m.kind == MemberKind::kHardlink && p.target == p.path && here != tree.end() &&
               here->second.kind == MemberKind::kFile);
    return;
  }
  if (here != tree.end()) tree.erase(here);  // clear_place, before the link is made
  if (m.kind == MemberKind::kHardlink) {
    auto source = tree.find(p.target);
    FUZZ_CHECK(source != tree.end() && source->second.kind == MemberKind::kFile);
    FUZZ_CHECK(m.link.find('\0') == std::string::npos);
  }
  if (m.kind == MemberKind::kSymlink) FUZZ_CHECK(!m.link.empty() && m.link.find('\0') == std::string::npos);
  tree[p.path] = Entry{m.kind == MemberKind::kHardlink ? MemberKind::kFile : m.kind, m.link};
}

// The kernel's walk of `text` from the folder `at` (left where the walk ends), following the
// tree's links (a missing name taken for a folder, the stricter reading); false when it climbs
// above the destination.
bool stays_inside(const Tree& tree, Path& at, std::string_view text, int& hops) {
  if (!text.empty() && text.front() == '/') return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string part(text.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto it = tree.find(at);
    if (it == tree.end() || it->second.kind != MemberKind::kSymlink) continue;
    if (++hops > nuvra::core::kMaxLinkHops) return true;  // ELOOP: nothing is reached
    at.pop_back();
    if (!stays_inside(tree, at, it->second.link, hops)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tar(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<ArchiveMember>> table = members_of(tar);
  if (!table) return 0;
  std::vector<ArchiveMember>& members = *table;
  // As the extraction does: a NUL is refused before a prefix is taken off, then the prefix.
  for (const ArchiveMember& m : members)
    if (auto why = nuvra::core::member_text_refusal(m); why && why->find("NUL") != std::string::npos) return 0;
  if (size % 2 == 1) {
    std::vector<std::size_t> kept = nuvra::core::strip_top_level(members);
    std::vector<ArchiveMember> chosen;
    for (std::size_t i : kept) chosen.push_back(members[i]);
    // A lone top-level file is kept, never dropped.
    if (members.size() == 1 && members[0].kind == MemberKind::kFile && !members[0].name.empty())
      FUZZ_CHECK(chosen.size() == 1);
    members = std::move(chosen);
  }
  std::vector<nuvra::core::PlannedMember> planned;
  if (nuvra::core::check_members(members, planned)) return 0;
  Tree tree;
  for (std::size_t i = 0; i < members.size(); ++i) {
    FUZZ_CHECK(members[i].name.size() <= nuvra::core::kMaxPathBytes);
    write(tree, members[i], planned[i]);
  }
  for (const auto& [path, entry] : tree) {
    if (entry.kind != MemberKind::kSymlink) continue;
    int hops = 0;
    Path at(path.begin(), path.end() - 1);
    FUZZ_CHECK(stays_inside(tree, at, entry.link, hops));
  }
  return 0;
}
