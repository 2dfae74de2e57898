/*
 * Checks lock_file against a lock held by a second process, then its release, flush and time-out
 * behaviour within one process. Holder forks a child that takes the lock and reports over a pipe,
 * so a test goes on only once the lock is really held. The parameterised cases pair a held lock
 * with a wanted one for both lock methods.
 */
#include "common/system/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/system/test_support.h"

namespace mirt::system {
namespace {

using testing::TempRoot;

// Another process holding a lock on the file until killed.
class Holder {
 public:
  Holder(const std::string& path, bool exclusive, LockMethod method) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened after the fork to get an open file description of its own; a flock taken on an
      // inherited descriptor would be shared with the parent and not conflict.
      int fd = ::open(path.c_str(), O_RDWR);
      // No exception may leave the child, or it would carry on running the test program as a
      // second copy.
      try {
        auto lock = lock_file(fd, exclusive, 0, method);
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::pause();
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char c;
    // Blocks until the child has its lock. If the child fails instead, it exits, the last write
    // end closes and read returns 0, so the test reports an error and doesn't hang.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  // The kernel drops the child's locks when it dies; waiting for it also reaps the process.
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

struct LockCase {
  const char* name;
  LockMethod method;
  bool held_exclusive;
  bool want_exclusive;
  double timeout;
  const char* error;  // nullptr: taken
};

class LockFileTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockFileTest, AgainstAnotherProcess) {
  const auto& c = GetParam();
  TempRoot root;
  root.write("/lockme", "data");
  const std::string path = root.path("/lockme");
  // The file must exist by now, since the child opens it without O_CREAT.
  Holder holder(path, c.held_exclusive, c.method);
  // Open for both reading and writing, because record locks need read access to share and write
  // access to exclude.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  if (c.error) {
    try {
      auto lock = lock_file(fd, c.want_exclusive, c.timeout, c.method);
      ADD_FAILURE() << "lock taken";
    } catch (const LockTimeoutError& err) {
      EXPECT_STREQ(err.what(), c.error);
    }
  } else {
    EXPECT_NO_THROW({ auto lock = lock_file(fd, c.want_exclusive, c.timeout, c.method); });
  }
  ::close(fd);
}

// The limit of 0.35 s lies between two tries, yet the message gives the limit asked for and not
// the time really waited.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockFileTest,
    ::testing::Values(LockCase{"flock_shared_shared", LockMethod::kFlock, false, false, 0, nullptr},
                      LockCase{"flock_exclusive_blocks", LockMethod::kFlock, true, true, 0.35,
                               "Failed to lock file after 0.35 seconds"},
                      LockCase{"flock_shared_blocks_exclusive", LockMethod::kFlock, false, true, 0,
                               "Failed to lock file after 0.00 seconds"},
                      LockCase{"flock_exclusive_blocks_shared", LockMethod::kFlock, true, false,
                               0.1, "Failed to lock file after 0.10 seconds"},
                      LockCase{"lockf_shared_shared", LockMethod::kLockf, false, false, 0, nullptr},
                      LockCase{"lockf_exclusive_blocks", LockMethod::kLockf, true, true, 0.2,
                               "Failed to lock file after 0.20 seconds"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LockFile, ReleasedWhenScopeEndsAndFlushedOnNormalEnd) {
  TempRoot root;
  const std::string path = root.path("/data");
  TempRoot::write_file(path, "");
  std::FILE* file = std::fopen(path.c_str(), "w");
  {
    auto lock = lock_file(file, true);
    std::fputs("written", file);
  }
  // The stream is still open, so the text can only have reached the file through the flush in
  // FileLock's destructor.
  EXPECT_EQ(TempRoot::read_file(path), "written");
  // Released: another open file description can take it at once.
  int fd = ::open(path.c_str(), O_RDWR);
  // flock locks on separate descriptions conflict even inside one process, so taking this one
  // proves the first was released.
  EXPECT_NO_THROW({ auto again = lock_file(fd, true, 0); });
  ::close(fd);
  std::fclose(file);
}

TEST(LockFile, TimeoutZeroTriesOnce) {
  TempRoot root;
  root.write("/f", "");
  // Holds the lock throughout, so the single try is bound to fail.
  Holder holder(root.path("/f"), true, LockMethod::kFlock);
  int fd = ::open(root.path("/f").c_str(), O_RDWR);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW({ auto lock = lock_file(fd, true, 0); }, LockTimeoutError);
  // One try, no 0.1 s sleep in between (a bound far above one system call).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  ::close(fd);
}

}  // namespace
}  // namespace mirt::system
