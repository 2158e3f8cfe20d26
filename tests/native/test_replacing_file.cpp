#include "runtime/core/replacing_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(ReplacingFileNames, TemporaryNamesAreTold) {
  for (const char* name : {".doc.json.0123456789ab.tmp", ".a.ffffffffffff.tmp"})
    EXPECT_TRUE(ReplacingFile::is_temporary_name(name)) << name;
  for (const char* name : {"doc.json", ".doc.json.tmp", ".doc.json.0123456789AB.tmp", "doc.0123456789ab.tmp",
                           ".doc.json.0123456789ab.tmpx", ".doc.json0123456789ab.tmp", "..0123456789ab.tmp", ".part_abc123", ""})
    EXPECT_FALSE(ReplacingFile::is_temporary_name(name)) << name;
}

}  // namespace
}  // namespace nuvra::core
