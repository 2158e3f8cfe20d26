// The lexical check of an archive's members before anything is written: every name and link
// target is judged on the member table alone, never on the disk (realpath gives up on long
// paths and would then wave a link chain through). Plain C++, so the rule is tested on its own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nuvra::core {

enum class MemberKind { kFile, kFolder, kSymlink, kHardlink, kDevice, kFifo, kOther };

struct ArchiveMember {
  std::string name;  // as stored (bytes), "/"-separated
  MemberKind kind = MemberKind::kFile;
  std::string link;  // a symbolic link's target, or the archive name a hard link repeats
};

// What the writer makes of a member: its path as components below the destination (empty: the
// destination itself, for a "." folder), and for a hard link the path of the file it repeats.
// A hard link to its own path (GNU tar stores a file named twice so) changes nothing, as GNU tar
// and tarfile's data filter take it.
struct PlannedMember {
  std::vector<std::string> path;
  std::vector<std::string> target;
  bool unchanged = false;
};

struct MemberRefusal {
  std::size_t index;
  std::string reason;
};

// The kernel follows at most 40 links while resolving one path.
inline constexpr int kMaxLinkHops = 40;
// What the system allows in a path (PATH_MAX counts the final NUL) and in one part of it.
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxPartBytes = 255;

namespace archive_detail {

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The parts of a name, as views into it.
inline std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    out.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Why a name or link target cannot reach the system as written: a NUL would end it early (so
// "..\0/x" would be written as "../x"), and a path or part longer than the system allows fails
// halfway through the writing.
inline std::optional<std::string> text_refusal(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
  if (text.size() > kMaxPathBytes)
    return std::string(what) + " is longer than " + std::to_string(kMaxPathBytes) + " bytes";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash - start > kMaxPartBytes)
      return std::string(what) + " has a part longer than " + std::to_string(kMaxPartBytes) + " bytes";
    start = slash + 1;
  }
  return std::nullopt;
}

// Every path the member table names, as nodes of one tree below the destination (node 0): a
// step to a child or to the parent costs one lookup, never a walk of the whole path. Parts are
// views into the member table, which outlives the tree.
class PathTree {
 public:
  static constexpr std::size_t kRoot = 0;
  PathTree() : parents_{kRoot} {}
  std::size_t parent(std::size_t node) const { return parents_[node]; }
  std::size_t child(std::size_t node, std::string_view part) {
    auto [it, added] = children_.try_emplace(Key{node, part}, parents_.size());
    if (added) parents_.push_back(node);
    return it->second;
  }

 private:
  struct Key {
    std::size_t parent;
    std::string_view part;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string_view>()(k.part) * 31 + k.parent; }
  };
  std::vector<std::size_t> parents_;
  std::unordered_map<Key, std::size_t, KeyHash> children_;
};

// The kernel's resolution of link targets on the tree the archive leaves. Each link's own
// resolution is kept once found, so a table of many links through long chains stays linear.
class LinkResolver {
 public:
  LinkResolver(PathTree& tree, const std::unordered_map<std::size_t, std::string>& links) : tree_(tree), links_(links) {}

  // Resolves `text` from the folder node `at`; false as soon as the walk leaves the destination
  // or passes through too many links (`reason` then says so).
  bool resolve(std::size_t& at, std::string_view text, int depth, int& hops, std::string& reason) {
    if (!text.empty() && text.front() == '/') return false;
    for (std::string_view part : components(text)) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at == PathTree::kRoot) return false;
        at = tree_.parent(at);
        continue;
      }
      at = tree_.child(at, part);
      if (links_.count(at) != 0 && !follow(at, depth, hops, reason)) return false;
    }
    return true;
  }

 private:
  struct Resolved {
    std::size_t node;
    int hops;
  };
  bool follow(std::size_t& at, int depth, int& hops, std::string& reason) {
    auto known = resolved_.find(at);
    if (known == resolved_.end()) {
      // A link met again while it is being resolved is a loop; a nesting past the hop limit
      // would pass the limit anyway.
      if (depth >= kMaxLinkHops || !open_.insert(at).second) return too_many(reason);
      std::size_t from = tree_.parent(at);
      int inner = 0;
      if (!resolve(from, links_.at(at), depth + 1, inner, reason)) return false;
      open_.erase(at);
      known = resolved_.emplace(at, Resolved{from, inner}).first;
    }
    hops += known->second.hops + 1;
    if (hops > kMaxLinkHops) return too_many(reason);
    at = known->second.node;
    return true;
  }
  static bool too_many(std::string& reason) {
    reason = "its target passes through more than " + std::to_string(kMaxLinkHops) + " links";
    return false;
  }
  PathTree& tree_;
  const std::unordered_map<std::size_t, std::string>& links_;
  std::unordered_map<std::size_t, Resolved> resolved_;
  std::unordered_set<std::size_t> open_;
};

}  // namespace archive_detail

// Why a member's name or link target cannot be written as it stands (a NUL, a length the
// system refuses), before anything else is made of it; nullopt when both are fine.
inline std::optional<std::string> member_text_refusal(const ArchiveMember& m) {
  if (auto why = archive_detail::text_refusal(m.name, "its name")) return why;
  if (m.kind == MemberKind::kSymlink || m.kind == MemberKind::kHardlink) return archive_detail::text_refusal(m.link, "its target");
  return std::nullopt;
}

namespace archive_detail {

// A hard link's target as a node of the tree, read lexically from the destination; false when it
// climbs out.
inline bool hard_link_node(PathTree& tree, std::string_view link, std::size_t& at, std::vector<std::string>* parts) {
  at = PathTree::kRoot;
  for (std::string_view part : components(link)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at == PathTree::kRoot) return false;
      at = tree.parent(at);
      if (parts != nullptr) parts->pop_back();
      continue;
    }
    at = tree.child(at, part);
    if (parts != nullptr) parts->emplace_back(part);
  }
  return true;
}

}  // namespace archive_detail

// Members under a single top-level folder lose that prefix (a hard link's target too); the
// top-level entry itself and names left empty are dropped. A lone top-level name that is no
// folder (a one-file archive) leaves nothing to strip. Returns the indices kept.
inline std::vector<std::size_t> strip_top_level(std::vector<ArchiveMember>& members) {
  std::vector<std::size_t> kept;
  std::set<std::string> tops;
  bool top_is_folder = true;
  for (const ArchiveMember& m : members) {
    const std::size_t slash = m.name.find('/');
    std::string top = m.name.substr(0, slash);
    if (!top.empty()) tops.insert(top);
    const bool whole = slash == std::string::npos || m.name.find_first_not_of('/', slash) == std::string::npos;
    if (whole && !top.empty() && m.kind != MemberKind::kFolder) top_is_folder = false;
  }
  if (tops.size() != 1 || !top_is_folder) {
    for (std::size_t i = 0; i < members.size(); ++i) kept.push_back(i);
    return kept;
  }
  const std::string prefix = *tops.begin() + "/";
  for (std::size_t i = 0; i < members.size(); ++i) {
    ArchiveMember& m = members[i];
    if (m.name.rfind(prefix, 0) != 0) {
      if (m.name != *tops.begin()) kept.push_back(i);
      continue;
    }
    m.name.erase(0, prefix.size());
    if (m.kind == MemberKind::kHardlink && m.link.rfind(prefix, 0) == 0) m.link.erase(0, prefix.size());
    if (!m.name.empty()) kept.push_back(i);
  }
  return kept;
}

// Checks every member: a name and target the system takes as written, no absolute name, no
// ".." that leaves, no member below a link, no link whose target leaves, no hard link but to an
// earlier file of the archive, no device or fifo. Fills `planned` (one entry per member) or
// gives the first refusal. Its cost is linear in the size of the table.
inline std::optional<MemberRefusal> check_members(const std::vector<ArchiveMember>& members,
                                                  std::vector<PlannedMember>& planned) {
  using namespace archive_detail;
  planned.assign(members.size(), PlannedMember{});
  PathTree tree;
  std::vector<std::size_t> nodes(members.size(), PathTree::kRoot);
  std::unordered_set<std::size_t> ever_linked;  // any path that is a link at some point of the extraction
  std::unordered_map<std::size_t, std::string> links;  // the links of the final tree
  std::unordered_map<std::size_t, bool> folder_now;      // what each path is at this point: folder or not
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    auto refuse = [i](std::string reason) { return MemberRefusal{i, std::move(reason)}; };
    if (auto why = member_text_refusal(m)) return refuse(*why);
    if (m.kind == MemberKind::kDevice) return refuse("it is a device file");
    if (m.kind == MemberKind::kFifo) return refuse("it is a fifo");
    if (m.kind == MemberKind::kOther) return refuse("it is of a kind that is not unpacked");
    if (!m.name.empty() && m.name.front() == '/') return refuse("it is an absolute path");
    std::vector<std::string>& path = planned[i].path;
    std::size_t node = PathTree::kRoot;
    for (std::string_view part : components(m.name)) {
      if (part.empty() || part == ".") continue;
      if (node != PathTree::kRoot && ever_linked.count(node) != 0)
        return refuse("it lies below the link '" + joined(path) + "'");
      if (part == "..") {
        if (node == PathTree::kRoot) return refuse("it climbs out of the folder");
        node = tree.parent(node);
        path.pop_back();
        continue;
      }
      node = tree.child(node, part);
      path.emplace_back(part);
    }
    nodes[i] = node;
    if (node == PathTree::kRoot && m.kind != MemberKind::kFolder) return refuse("it names the folder itself");
    // The writer makes the folders of the path where missing and goes no further than a file
    // there, nor puts anything but a folder where a folder is: refused here, not halfway.
    for (std::size_t up = tree.parent(node), depth = path.size() - 1; node != PathTree::kRoot && up != PathTree::kRoot;
         up = tree.parent(up), --depth) {
      auto [at, added] = folder_now.try_emplace(up, true);
      if (!added && !at->second) {
        path.resize(depth);
        return refuse("it lies below the file '" + joined(path) + "'");
      }
    }
    if (node != PathTree::kRoot) {
      auto [at, added] = folder_now.try_emplace(node, m.kind == MemberKind::kFolder);
      if (!added && at->second && m.kind != MemberKind::kFolder) return refuse("it takes the place of a folder");
      at->second = m.kind == MemberKind::kFolder;
    }
    if (ever_linked.count(node) != 0 && m.kind == MemberKind::kFolder)
      return refuse("it is a folder where the archive placed a link");
    // A hard link to its own path leaves the file there as it was (the second pass checks that
    // it is one).
    std::size_t self = PathTree::kRoot;
    if (m.kind == MemberKind::kHardlink && (m.link.empty() || m.link.front() != '/') &&
        hard_link_node(tree, m.link, self, nullptr) && self == node && node != PathTree::kRoot) {
      planned[i].unchanged = true;
      continue;
    }
    if (m.kind == MemberKind::kSymlink || m.kind == MemberKind::kHardlink) ever_linked.insert(node);
    if (m.kind == MemberKind::kSymlink) {
      links[node] = m.link;
    } else {
      links.erase(node);
    }
  }
  // Link targets are judged on the tree the whole archive leaves.
  LinkResolver resolver(tree, links);
  std::unordered_set<std::size_t> files;  // regular files written so far
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    auto refuse = [i](std::string reason) { return MemberRefusal{i, std::move(reason)}; };
    if (m.kind == MemberKind::kSymlink) {
      if (m.link.empty()) return refuse("its target is empty");
      if (m.link.front() == '/') return refuse("its target '" + m.link + "' is an absolute path");
      std::size_t at = tree.parent(nodes[i]);
      int hops = 0;
      std::string reason;
      if (!resolver.resolve(at, m.link, 0, hops, reason))
        return refuse(reason.empty() ? "its target '" + m.link + "' lies outside the folder" : reason);
    } else if (m.kind == MemberKind::kHardlink) {
      if (!m.link.empty() && m.link.front() == '/') return refuse("its target '" + m.link + "' is an absolute path");
      std::vector<std::string> target;
      std::size_t at = PathTree::kRoot;
      if (!hard_link_node(tree, m.link, at, &target)) return refuse("its target '" + m.link + "' lies outside the folder");
      if (files.count(at) == 0) return refuse("its target '" + m.link + "' is no earlier file of the archive");
      planned[i].target = std::move(target);
    }
    if (m.kind == MemberKind::kFile) {
      files.insert(nodes[i]);
    } else if (!planned[i].unchanged) {
      files.erase(nodes[i]);
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::core
