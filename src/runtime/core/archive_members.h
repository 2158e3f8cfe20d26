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
struct PlannedMember {
  std::vector<std::string> path;
  std::vector<std::string> target;
};

struct MemberRefusal {
  std::size_t index;
  std::string reason;
};

// The kernel follows at most 40 links while resolving one path.
inline constexpr int kMaxLinkHops = 40;

namespace archive_detail {

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

inline std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    out.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The links of the final tree (a later member of a name replaces an earlier one).
using LinkTable = std::map<std::string, std::string>;

// Resolves `text` from the folder `at` (already resolved) as the kernel would on the tree the
// archive leaves, following its links; false as soon as the walk leaves the destination.
inline bool resolve_inside(std::vector<std::string>& at, std::string_view text, const LinkTable& links, int& hops,
                           std::string& reason) {
  if (!text.empty() && text.front() == '/') return false;
  for (const std::string& part : components(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) {
      reason = "its target passes through more than " + std::to_string(kMaxLinkHops) + " links";
      return false;
    }
    at.pop_back();
    if (!resolve_inside(at, link->second, links, hops, reason)) return false;
  }
  return true;
}

}  // namespace archive_detail

// Members under a single top-level name lose that prefix (a hard link's target too); the
// top-level entry itself and names left empty are dropped. Returns the indices kept.
inline std::vector<std::size_t> strip_top_level(std::vector<ArchiveMember>& members) {
  std::vector<std::size_t> kept;
  std::set<std::string> tops;
  for (const ArchiveMember& m : members) {
    std::string top = m.name.substr(0, m.name.find('/'));
    if (!top.empty()) tops.insert(top);
  }
  if (tops.size() != 1) {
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

// Checks every member: no absolute name, no ".." that leaves, no member below a link, no link
// whose target leaves, no hard link but to an earlier file of the archive, no device or fifo.
// Fills `planned` (one entry per member) or gives the first refusal.
inline std::optional<MemberRefusal> check_members(const std::vector<ArchiveMember>& members,
                                                  std::vector<PlannedMember>& planned) {
  using namespace archive_detail;
  planned.assign(members.size(), PlannedMember{});
  std::set<std::string> ever_linked;  // any path that is a link at some point of the extraction
  LinkTable links;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    auto refuse = [i](std::string reason) { return MemberRefusal{i, std::move(reason)}; };
    if (m.kind == MemberKind::kDevice) return refuse("it is a device file");
    if (m.kind == MemberKind::kFifo) return refuse("it is a fifo");
    if (m.kind == MemberKind::kOther) return refuse("it is of a kind that is not unpacked");
    if (!m.name.empty() && m.name.front() == '/') return refuse("it is an absolute path");
    std::vector<std::string>& path = planned[i].path;
    for (const std::string& part : components(m.name)) {
      if (part.empty() || part == ".") continue;
      if (!path.empty() && ever_linked.count(joined(path)) != 0)
        return refuse("it lies below the link '" + joined(path) + "'");
      if (part == "..") {
        if (path.empty()) return refuse("it climbs out of the folder");
        path.pop_back();
        continue;
      }
      path.push_back(part);
    }
    if (path.empty() && m.kind != MemberKind::kFolder) return refuse("it names the folder itself");
    if (ever_linked.count(joined(path)) != 0 && m.kind == MemberKind::kFolder)
      return refuse("it is a folder where the archive placed a link");
    if (m.kind == MemberKind::kSymlink || m.kind == MemberKind::kHardlink) ever_linked.insert(joined(path));
    if (m.kind == MemberKind::kSymlink) {
      links[joined(path)] = m.link;
    } else {
      links.erase(joined(path));
    }
  }
  // Link targets are judged on the tree the whole archive leaves.
  std::map<std::string, std::size_t> files;  // regular files written so far, by path
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    const std::string here = joined(planned[i].path);
    auto refuse = [i](std::string reason) { return MemberRefusal{i, std::move(reason)}; };
    if (m.kind == MemberKind::kSymlink) {
      if (m.link.empty()) return refuse("its target is empty");
      if (m.link.front() == '/') return refuse("its target '" + m.link + "' is an absolute path");
      std::vector<std::string> at(planned[i].path.begin(), planned[i].path.end() - 1);
      int hops = 0;
      std::string reason;
      if (!resolve_inside(at, m.link, links, hops, reason))
        return refuse(reason.empty() ? "its target '" + m.link + "' lies outside the folder" : reason);
    } else if (m.kind == MemberKind::kHardlink) {
      if (!m.link.empty() && m.link.front() == '/') return refuse("its target '" + m.link + "' is an absolute path");
      std::vector<std::string> target;
      for (const std::string& part : components(m.link)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
          if (target.empty()) return refuse("its target '" + m.link + "' lies outside the folder");
          target.pop_back();
          continue;
        }
        target.push_back(part);
      }
      if (files.count(joined(target)) == 0) return refuse("its target '" + m.link + "' is no earlier file of the archive");
      planned[i].target = std::move(target);
    }
    if (m.kind == MemberKind::kFile) {
      files[here] = i;
    } else {
      files.erase(here);
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::core
