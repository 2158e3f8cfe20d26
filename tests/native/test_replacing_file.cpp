#include "runtime/core/replacing_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;

class ReplacingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "replacing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = (dir_ / "doc.json").string();
    std::ofstream(target_) << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(target_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(ReplacingFileTest, CommitPutsTheNewContentsInPlace) {
  ReplacingFile file(target_);
  file.write("new");
  EXPECT_EQ(contents(), "old");  // nothing shows before the commit
  file.commit();
  EXPECT_EQ(contents(), "new");
  EXPECT_EQ(names(), std::set<std::string>{"doc.json"});
}

TEST_F(ReplacingFileTest, AFileNeverCommittedChangesNothing) {
  { ReplacingFile(target_).write("half"); }
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(names(), std::set<std::string>{"doc.json"});
}

TEST_F(ReplacingFileTest, AMissingFolderIsAnErrorNamingTheFile) {
  const std::string missing = (dir_ / "no" / "doc.json").string();
  try {
    ReplacingFile file(missing);
    FAIL() << "opened a file in a missing folder";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path, missing);
  }
}

TEST_F(ReplacingFileTest, CommitNewPutsTheContentsWhereNoNameIs) {
  const std::string fresh = (dir_ / "new.json").string();
  ReplacingFile file(fresh);
  file.write("new");
  file.commit_new();
  std::ifstream in(fresh);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(names(), (std::set<std::string>{"doc.json", "new.json"}));
}

// The name is taken while the new file is written (another writer, an editor): it stays.
TEST_F(ReplacingFileTest, CommitNewRefusesANameTakenWhileWriting) {
  const std::string fresh = (dir_ / "new.json").string();
  ReplacingFile file(fresh);
  file.write("new");
  std::ofstream(fresh) << "theirs";
  try {
    file.commit_new();
    FAIL() << "replaced a file made while writing";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    EXPECT_EQ(e.path, fresh);
  }
  EXPECT_FALSE(file.open());
  std::ifstream in(fresh);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  EXPECT_EQ(names(), (std::set<std::string>{"doc.json", "new.json"}));
}

// A file system with no unnamed files, and (when `rename_errno` is not 0) none of the renames
// that refuse to replace: the kernel answers for it, so the named temporary and, without
// renameat2, the hard link are what commit_new has to go by.
void refuse_unnamed_files_and_renames(int rename_errno) {
  constexpr unsigned kNr = offsetof(struct seccomp_data, nr);
  constexpr unsigned kArch = offsetof(struct seccomp_data, arch);
  constexpr unsigned kFlags = offsetof(struct seccomp_data, args) + 2 * sizeof(__u64);  // openat's flags, low half
  const __u32 rename_answer = rename_errno ? SECCOMP_RET_ERRNO | static_cast<__u32>(rename_errno) : SECCOMP_RET_ALLOW;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, rename_answer),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("seccomp");
    std::exit(2);
  }
}

class NamedTemporaryTest : public ReplacingFileTest, public testing::WithParamInterface<int> {
 protected:
  // Runs `check` in a child under the refusals: it exits 0 when every line of it held.
  template <class F>
  void under_refusals(F check) {
    EXPECT_EXIT(
        {
          refuse_unnamed_files_and_renames(GetParam());
          std::exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
};

TEST_P(NamedTemporaryTest, CommitNewPutsTheContentsWhereNoNameIs) {
  under_refusals([this] {
    const std::string fresh = (dir_ / "new.json").string();
    ReplacingFile file(fresh);
    file.write("new");
    file.commit_new();
    std::ifstream in(fresh);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "new" &&
           names() == std::set<std::string>{"doc.json", "new.json"};
  });
}

TEST_P(NamedTemporaryTest, CommitNewRefusesANameTakenWhileWritingAndLeavesNoTemporary) {
  under_refusals([this] {
    const std::string fresh = (dir_ / "new.json").string();
    ReplacingFile file(fresh);
    file.write("new");
    if (names().size() != 2) return false;  // the named temporary is there while writing
    std::ofstream(fresh) << "theirs";
    try {
      file.commit_new();
      return false;
    } catch (const FileError& e) {
      if (e.code().value() != EEXIST || e.path != fresh) return false;
    }
    std::ifstream in(fresh);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "theirs" &&
           names() == std::set<std::string>{"doc.json", "new.json"};
  });
}

TEST_P(NamedTemporaryTest, CommitStillReplaces) {
  under_refusals([this] {
    ReplacingFile file(target_);
    file.write("new");
    file.commit();
    return contents() == "new" && names() == std::set<std::string>{"doc.json"};
  });
}

INSTANTIATE_TEST_SUITE_P(Renames, NamedTemporaryTest, testing::Values(0, EINVAL, ENOSYS),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("RenameNoReplace")
                                                  : info.param == EINVAL ? std::string("RenameRefusedEINVAL")
                                                                         : std::string("RenameMissingENOSYS");
                         });

TEST(ReplacingFileNames, TemporaryNamesAreTold) {
  for (const char* name : {".doc.json.0123456789ab.tmp", ".a.ffffffffffff.tmp"})
    EXPECT_TRUE(ReplacingFile::is_temporary_name(name)) << name;
  for (const char* name : {"doc.json", ".doc.json.tmp", ".doc.json.0123456789AB.tmp", "doc.0123456789ab.tmp",
                           ".doc.json.0123456789ab.tmpx", ".doc.json0123456789ab.tmp", "..0123456789ab.tmp", ".part_abc123", ""})
    EXPECT_FALSE(ReplacingFile::is_temporary_name(name)) << name;
}

}  // namespace
}  // namespace nuvra::core
