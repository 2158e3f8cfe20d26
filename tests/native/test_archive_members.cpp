/*
 * Tests the judging of an archive from its member table, with no archive or file system involved.
 * The small helpers build members, outcome() runs check_members over them and turns the verdict
 * into text, and the table of cases compares that text with the expected refusal, where empty
 * means accepted. Separate tests cover the running time on a large table and hard links that name
 * themselves, which also look at the planned members. The last tests cover strip_top_level, which
 * edits the members in place and returns the indices to keep.
 */
#include "runtime/core/archive_members.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

ArchiveMember file(std::string name) { return {std::move(name), MemberKind::kFile, ""}; }
ArchiveMember folder(std::string name) { return {std::move(name), MemberKind::kFolder, ""}; }
// A symlink's target is read from the link's own folder, a hard link's from the archive's top: for
// the file p/t, the symlink p/alias names "t" and the hard link p/h names "p/t".
ArchiveMember symlink(std::string name, std::string target) { return {std::move(name), MemberKind::kSymlink, std::move(target)}; }
ArchiveMember hardlink(std::string name, std::string target) {
  return {std::move(name), MemberKind::kHardlink, std::move(target)};
}

struct Case {
  const char* label;
  std::vector<ArchiveMember> members;
  std::string refusal;  // empty: accepted
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// Gives "name: reason" for the refused member, so one comparison checks both which member is
// blamed and the exact wording. planned is dropped here; a test that needs it calls check_members
// itself.
std::string outcome(const std::vector<ArchiveMember>& members) {
  std::vector<PlannedMember> planned;
  auto refusal = check_members(members, planned);
  return refusal ? members[refusal->index].name + ": " + refusal->reason : "";
}

class ArchiveMembers : public testing::TestWithParam<Case> {};

TEST_P(ArchiveMembers, AreJudgedOnTheMemberTableAlone) { EXPECT_EQ(outcome(GetParam().members), GetParam().refusal); }

// The 16-nested chain of the realpath weakness: links to long folders, a link at the chain's end
// back to the top, then a link climbing from there; the kernel resolves each step. (Folders of 200
// bytes keep every name within the system's 4,095.)
std::vector<ArchiveMember> chain_escape() {
  const std::string comp(200, 'd');
  std::vector<ArchiveMember> out;
  std::string path, via;
  // Each step adds a 200-byte folder and, beside it, a one-letter link to it, then goes down into
  // the folder. path grows by 201 bytes a step, to 3,216 after 16.
  for (char step : std::string("abcdefghijklmnop")) {
    out.push_back(folder(path + comp));
    out.push_back(symlink(path + std::string(1, step), comp));
    path += comp + "/";
    via += std::string(1, step) + "/";
  }
  std::string climb;
  // 18 steps up, two more than the 16 nested folders. The first 48 characters are 16 of these
  // steps, which lead from the deepest folder exactly to the top.
  for (int i = 0; i < 18; ++i) climb += "../";
  // Points to the link added next, so it can be resolved only with later members known. Its target
  // is 3,216 + 254 = 3,470 bytes, under the length limit.
  out.push_back(symlink("end", path + std::string(254, 'l')));
  out.push_back(symlink(path + std::string(254, 'l'), climb.substr(0, 48)));  // back to the top
  // "end" resolves to the top, so the first ".." after it already leaves the folder.
  out.push_back(symlink("escape", "end/" + climb + "etc"));
  return out;
}

// Symlinks are judged against the whole table, later members included: esc in "out through a later
// link" is refused although x/up comes after it. Hard links may use earlier files alone. In "out
// through a link", x/up leads back to the top, so the next ".." in the target of esc leaves the
// folder.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveMembers,
    testing::Values(
        Case{"plain tree", {folder("p"), file("p/a.py"), folder("p/s"), file("p/s/b.py")}, ""},
        Case{"dot members", {folder("."), file("./a"), folder("./p/")}, ""},
        Case{"inner links", {file("p/t"), symlink("p/alias", "t"), symlink("p/up", "../p/t"), hardlink("p/h", "p/t")}, ""},
        Case{"dot-dot that stays", {file("a/../b")}, ""},
        Case{"absolute", {file("/etc/x")}, "/etc/x: it is an absolute path"},
        Case{"climbing", {file("a/../../x")}, "a/../../x: it climbs out of the folder"},
        Case{"the folder itself as a file", {file("./")}, "./: it names the folder itself"},
        Case{"below a link", {symlink("d", "."), file("d/x")}, "d/x: it lies below the link 'd'"},
        Case{"dot-dot after a link", {symlink("d", "sub"), folder("sub"), file("d/../x")}, "d/../x: it lies below the link 'd'"},
        Case{"link out", {symlink("l", "../x")}, "l: its target '../x' lies outside the folder"},
        Case{"absolute link", {symlink("l", "/etc")}, "l: its target '/etc' is an absolute path"},
        Case{"empty link", {symlink("l", "")}, "l: its target is empty"},
        Case{"out through a link", {folder("x"), symlink("x/up", ".."), symlink("esc", "x/up/../..")},
             "esc: its target 'x/up/../..' lies outside the folder"},
        Case{"out through a later link", {symlink("esc", "x/up/.."), folder("x"), symlink("x/up", "../..")},
             "esc: its target 'x/up/..' lies outside the folder"},
        Case{"link loop", {symlink("a", "b/x"), symlink("b", "a")},
             "a: its target passes through more than 40 links"},
        Case{"chain", chain_escape(), "escape: its target 'end/../../../../../../../../../../../../../../../../../../etc' "
                                      "lies outside the folder"},
        Case{"hard link out", {hardlink("h", "../x")}, "h: its target '../x' lies outside the folder"},
        Case{"hard link absolute", {hardlink("h", "/etc/passwd")}, "h: its target '/etc/passwd' is an absolute path"},
        Case{"hard link to a later file", {hardlink("h", "f"), file("f")}, "h: its target 'f' is no earlier file of the archive"},
        Case{"hard link to a link", {symlink("s", "f"), hardlink("h", "s")}, "h: its target 's' is no earlier file of the archive"},
        Case{"device", {ArchiveMember{"dev", MemberKind::kDevice, ""}}, "dev: it is a device file"},
        Case{"fifo", {ArchiveMember{"p", MemberKind::kFifo, ""}}, "p: it is a fifo"},
        Case{"NUL climbing", {file(std::string("..\0/x", 4))}, std::string("..\0/x", 4) + ": its name holds a NUL byte"},
        Case{"NUL inside", {file(std::string("x\0y/d", 5))}, std::string("x\0y/d", 5) + ": its name holds a NUL byte"},
        Case{"NUL in a link", {symlink("l", std::string("..\0", 3))}, "l: its target holds a NUL byte"},
        Case{"NUL in a hard link", {file("f"), hardlink("h", std::string("f\0", 2))}, "h: its target holds a NUL byte"},
        Case{"longest name", {file([] {
               std::string name(255, 'n');
               // 255 + 15 * 256 = 4,095 bytes, the longest name accepted. The next case has 4,096
               // slashes and is refused for its length, though it is an absolute path too.
               for (int i = 1; i < 16; ++i) name += "/" + std::string(255, 'n');
               return name;  // 4,095 bytes, parts of 255
             }())}, ""},
        Case{"name past PATH_MAX", {file(std::string(16 * 256, '/'))}, std::string(16 * 256, '/') + ": its name is longer than 4095 bytes"},
        Case{"part past NAME_MAX", {file("a/" + std::string(256, 'n'))}, "a/" + std::string(256, 'n') +
                                                                          ": its name has a part longer than 255 bytes"},
        Case{"link past PATH_MAX", {symlink("l", std::string(4096, 'a'))}, "l: its target is longer than 4095 bytes"},
        Case{"link part past NAME_MAX", {symlink("l", std::string(256, 'a'))}, "l: its target has a part longer than 255 bytes"},
        Case{"below a file", {file("m"), file("m/x")}, "m/x: it lies below the file 'm'"},
        Case{"below a deeper file", {file("a/m"), file("a/m/b/x")}, "a/m/b/x: it lies below the file 'a/m'"},
        Case{"a file in a folder's place", {file("a/x"), symlink("a", "b")}, "a: it takes the place of a folder"},
        Case{"a folder in a file's place", {file("m"), folder("m"), file("m/x")}, ""},
        Case{"a file again", {file("m"), file("m"), hardlink("h", "m")}, ""},
        Case{"link chain of 40", [] {
               std::vector<ArchiveMember> out{folder("t")};
               // c1 points to the folder t and each later link to the one before it, so the target
               // of c40 passes through 39 links.
               for (int i = 1; i <= 40; ++i) out.push_back(symlink("c" + std::to_string(i), i == 1 ? "t" : "c" + std::to_string(i - 1)));
               return out;
             }(), ""},
        Case{"link chain of 41", [] {
               std::vector<ArchiveMember> out{folder("t")};
               for (int i = 1; i <= 41; ++i) out.push_back(symlink("c" + std::to_string(i), i == 1 ? "t" : "c" + std::to_string(i - 1)));
               // The count covers the links in the target, not the link being judged: c41 passes
               // through 40 and is accepted, x through 41 and is refused.
               out.push_back(symlink("x", "c41"));
               return out;
             }(), "x: its target passes through more than 40 links"}));

// Cost linear in the table: hundreds of files 2,000 parts deep, as many links to them and as many
// through a chain of 39 links, in a fraction of a second (a walk of the whole path at each part
// takes half a minute here).
TEST(ArchiveMembers, AreJudgedInTimeLinearInTheTable) {
  std::string deep;
  // 2,000 parts of two bytes make 4,000, and the file names add at most four, so the names stay
  // under the limit of 4,095.
  for (int i = 0; i < 2000; ++i) deep += "p/";
  std::vector<ArchiveMember> members{folder("t")};
  // Following c39 takes 39 links, one under the limit of 40, so the "c39/x" targets below cost a
  // nearly full chain without being refused.
  for (int i = 1; i <= 39; ++i) members.push_back(symlink("c" + std::to_string(i), i == 1 ? "t" : "c" + std::to_string(i - 1)));
  for (int i = 0; i < 200; ++i) {
    members.push_back(file(deep + "f" + std::to_string(i)));
    members.push_back(symlink("l" + std::to_string(i), deep + "f" + std::to_string(i)));
    members.push_back(symlink("m" + std::to_string(i), "c39/x"));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(members), "");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  // c39 resolves to t, the first ".." to the top, and the second leaves it. The refusal shows that
  // the links of this table really are followed.
  members.push_back(symlink("esc", "c39/../.."));
  EXPECT_EQ(outcome(members), "esc: its target 'c39/../..' lies outside the folder");
}

// GNU tar stores a file named twice ("tar czf p.tgz plugin plugin/pyproject.toml") as a hard link
// to its own path: that changes nothing, whatever spelling the names use, and the file stays
// there for later links.
TEST(ArchiveMembers, AHardLinkToItsOwnPathChangesNothing) {
  // Names are compared by their resolved parts: "p/x/../t" and "q/../p//t/" both come down to p/t,
  // though neither p/x nor q is in the table.
  for (const auto& [name, link] : std::vector<std::pair<std::string, std::string>>{
           {"p/t", "p/t"}, {"./p/t", "p/t"}, {"p//t", "./p/t"}, {"p/x/../t", "p/./t"}, {"p/t", "q/../p//t/"}}) {
    std::vector<ArchiveMember> members{folder("p"), file("p/t"), hardlink(name, link), hardlink("p/h", "p/t")};
    std::vector<PlannedMember> planned;
    ASSERT_EQ(check_members(members, planned), std::nullopt) << name << " -> " << link;
    // planned runs parallel to members: 2 is the link to its own path, 3 is p/h, an ordinary hard
    // link that must still be made.
    EXPECT_TRUE(planned[2].unchanged) << name << " -> " << link;
    EXPECT_FALSE(planned[3].unchanged);
    EXPECT_EQ(planned[3].target, (std::vector<std::string>{"p", "t"}));
  }
  // Only over a file the archive wrote: not first, not over a link, not over a folder.
  EXPECT_EQ(outcome({hardlink("t", "t")}), "t: its target 't' is no earlier file of the archive");
  // The symlink has taken the place of the file at t, and a hard link is not followed through it
  // to f.
  EXPECT_EQ(outcome({file("f"), symlink("t", "f"), hardlink("t", "./t")}), "t: its target './t' is no earlier file of the archive");
  EXPECT_EQ(outcome({folder("d"), hardlink("d", "d")}), "d: it takes the place of a folder");
  EXPECT_EQ(outcome({file("t"), hardlink("t", "t"), file("t/x")}), "t/x: it lies below the file 't'");
}

TEST(StripTopLevel, LeavesALoneFileWhole) {
  // A lone member is not a top folder, whichever of these kinds it has: its name stays and its
  // index is returned.
  for (MemberKind kind : {MemberKind::kFile, MemberKind::kSymlink, MemberKind::kHardlink}) {
    std::vector<ArchiveMember> members{{"model.onnx", kind, "x"}};
    EXPECT_EQ(strip_top_level(members), (std::vector<std::size_t>{0}));
    EXPECT_EQ(members[0].name, "model.onnx");
  }
  std::vector<ArchiveMember> members{folder("top/"), file("top/a")};
  // The indices refer to the table as passed in, so the dropped folder leaves {1}; members itself
  // keeps its size and has its names changed.
  EXPECT_EQ(strip_top_level(members), (std::vector<std::size_t>{1}));
  EXPECT_EQ(members[1].name, "a");
}

TEST(StripTopLevel, DropsTheSingleTopAndItsPrefixAlsoInHardLinks) {
  std::vector<ArchiveMember> members{folder("top"), file("top/a"), hardlink("top/h", "top/a"), folder("top/s")};
  EXPECT_EQ(strip_top_level(members), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(members[2].name, "h");
  // A hard link's target counts from the top, so it has to lose the prefix as well; "top/a" would
  // no longer name a member.
  EXPECT_EQ(members[2].link, "a");
  std::vector<ArchiveMember> two{file("a/x"), file("b/y")};
  EXPECT_EQ(strip_top_level(two), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(two[0].name, "a/x");
}

}  // namespace
}  // namespace nuvra::core
