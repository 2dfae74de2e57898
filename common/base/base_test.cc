#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/base/ascii.h"
#include "common/base/percent_encoding.h"
#include "common/base/quoted_list.h"
#include "common/base/write_all.h"

namespace mirt::base {
namespace {

TEST(TrimTest, Table) {
  struct Case {
    std::string_view text, chars, expected;
  };
  const Case cases[] = {
      {"", kAsciiSpace, ""},
      {" \t\r\n\v\f", kAsciiSpace, ""},
      {"\v name value \f\n", kAsciiSpace, "name value"},
      {"\vname\f", kBlanksAndLineEnds, "\vname\f"},
      {" \t1.2.3 \r\n", kBlanksAndLineEnds, "1.2.3"},
      {"'\"quoted' ", " '\"", "quoted"},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"},  // no Unicode spaces
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.chars), c.expected) << '"' << c.text << '"';
  }
}

TEST(PercentEncodeTest, KeptSets) {
  struct Case {
    std::string_view text, kept, expected;
  };
  const Case cases[] = {
      {"a-b._~/c d", kUrlPathUnreserved, "a-b._~/c%20d"},
      {"a/b?c=d&e", kUrlUnreserved, "a%2Fb%3Fc%3Dd%26e"},
      {"\xff\x7f", kUrlUnreserved, "%FF%7F"},
      {"", kUrlUnreserved, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.kept), c.expected);
  }
  EXPECT_EQ(percent_decode(percent_encode(std::string("\0 %/\xe4", 5), kUrlUnreserved)),
            std::string("\0 %/\xe4", 5));
}

TEST(QuotedListTest, Forms) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a"}), "['a']");
  EXPECT_EQ(quoted_list({"a b", "", "c'd"}), "['a b', '', 'c'd']");
}

// A pipe takes a large buffer in several writes only: each must continue where the last ended.
TEST(WriteAllTest, WholeBufferThroughShortWritesAndFailureWithErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(write_all(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);

  errno = 0;
  EXPECT_FALSE(write_all(fds[1], "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(write_all(fds[1], ""));  // nothing to write: no call at all
}

TEST(WriteAllTest, PwriteAtOffsetLeavesThePosition) {
  char path[] = "/tmp/mirt-base-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_TRUE(write_all(fd, "0123456789"));
  ASSERT_TRUE(pwrite_all(fd, "ab", 3));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  char back[11] = {};
  ASSERT_EQ(::pread(fd, back, 10, 0), 10);
  EXPECT_STREQ(back, "012ab56789");
  ::close(fd);
}

}  // namespace
}  // namespace mirt::base
