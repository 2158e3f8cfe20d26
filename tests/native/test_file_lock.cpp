#include "runtime/core/file_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace nuvra::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "a.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  FileLock opened() const { return FileLock(path_, O_RDWR | O_CREAT); }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileLockTest, ExclusiveLocksExcludeEachOtherUntilTheHolderGoes) {
  auto first = std::make_unique<FileLock>(opened());
  ASSERT_TRUE(*first);
  EXPECT_EQ(first->take(LOCK_EX), 0);
  FileLock second = opened();
  EXPECT_EQ(second.take(LOCK_EX), EWOULDBLOCK);
  EXPECT_EQ(second.take(LOCK_SH), EWOULDBLOCK);
  first.reset();
  EXPECT_EQ(second.take(LOCK_EX), 0);
}

TEST_F(FileLockTest, SharedLocksGoTogetherAndAWaitEndsWhenTheHolderLetsGo) {
  FileLock a = opened(), b = opened();
  EXPECT_EQ(a.take(LOCK_SH), 0);
  EXPECT_EQ(b.take(LOCK_SH), 0);
  FileLock c = opened();
  EXPECT_EQ(c.take(LOCK_EX, FileLock::Clock::now() + 50ms, 5ms), EWOULDBLOCK);  // the deadline passes
  a = FileLock();
  b = FileLock();
  EXPECT_EQ(c.take(LOCK_EX, FileLock::Clock::now() + 60s), 0);
}

TEST_F(FileLockTest, AMissingFileIsAnErrorAndAReplacedOneIsNoLongerNamed) {
  FileLock missing((dir_ / "none" / "a.lock").string(), O_RDWR | O_CREAT);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  FileLock held = opened();
  EXPECT_TRUE(held.names(path_));
  fs::remove(path_);
  EXPECT_FALSE(held.names(path_));
  FileLock again = opened();
  EXPECT_FALSE(held.names(path_));
  EXPECT_TRUE(again.names(path_));
}

TEST_F(FileLockTest, AMovedOrReleasedDescriptorKeepsItsLock) {
  FileLock held = opened();
  ASSERT_EQ(held.take(LOCK_EX), 0);
  FileLock moved = std::move(held);
  EXPECT_EQ(opened().take(LOCK_EX), EWOULDBLOCK);
  const int fd = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(opened().take(LOCK_EX), EWOULDBLOCK);  // still held by the released descriptor
  ::close(fd);
  EXPECT_EQ(opened().take(LOCK_EX), 0);
}

}  // namespace
}  // namespace nuvra::core
