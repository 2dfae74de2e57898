/*
 * Checks where temporary directories are created, who owns them after a move and what happens when
 * the base is unusable. The fixture points MIRT_ROOT at a private directory, so the default base
 * lies inside it and everything is removed after each test.
 */
#include "common/utils/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/paths/paths.h"
#include "common/utils/log_capture_test_support.h"

namespace mirt::utils {
namespace {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "utils-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    ::setenv("MIRT_ROOT", root_.c_str(), 1);
    // Must follow the setenv, so that the default base resolves below the new root.
    mirt::system::reload_root_dir();
  }
  void TearDown() override {
    ::unsetenv("MIRT_ROOT");
    mirt::system::reload_root_dir();
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(TempDirTest, DefaultBaseIsCreatedUnderTheRootAndTreeRemovedAtScopeEnd) {
  std::string path;
  {
    TempDir dir = make_temp_dir();
    // Copied, because the object and its path are gone when the checks after the scope run.
    path = dir.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(root_ + "/var/lib/mirt/tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/file") << "x";
    // a link out of the tree: removal must not follow it
    fs::create_directory(root_ + "/outside");
    std::ofstream(root_ + "/outside/keep") << "x";
    fs::create_directory_symlink(root_ + "/outside", path + "/link");
  }
  EXPECT_FALSE(fs::exists(path));
  // Shows that the link was removed but not the directory it points to.
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep"));
}

TEST_F(TempDirTest, EachCallGetsANewDirectory) {
  TempDir a = make_temp_dir(root_);
  TempDir b = make_temp_dir(root_);
  EXPECT_NE(a.path(), b.path());
  TempDir moved = std::move(a);
  EXPECT_TRUE(fs::is_directory(moved.path()));
  // The emptied path is relied on: with it, destroying the moved-from object leaves the directory
  // alone.
  EXPECT_EQ(a.path(), "");
}

TEST_F(TempDirTest, FallsBackToSystemTempDirWhenBaseMayNotBeCreated) {
  // sysfs refuses new directories even to root
  testing::LogCapture capture;
  std::string base = "/sys/utils-test-denied/base";
  TempDir dir = make_temp_dir(base);
  EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(capture.contains("Failed to create temporary directory at " + base +
                               ", falling back to default: " + fs::temp_directory_path().string()))
      << capture.all();
}

TEST_F(TempDirTest, BaseThatIsAFileIsAnError) {
  std::ofstream(root_ + "/file") << "x";
  // A file in place of the base is not a permission problem, so there is no fallback and the error
  // reaches the caller.
  EXPECT_THROW(make_temp_dir(root_ + "/file"), fs::filesystem_error);
}

}  // namespace
}  // namespace mirt::utils
