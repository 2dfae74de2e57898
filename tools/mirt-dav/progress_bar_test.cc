/*
 * Checks the size texts, the rendered line and the redraw limit without a terminal or real time.
 * The `drawn` helper gives a bar a memory stream and a clock that moves only when asked, so the
 * number of redraws is exact.
 */
#include "tools/mirt-dav/progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace mirt::tools {
namespace {

TEST(FormatSize, UnitsFromBytesUp) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The pairs sit on the limits: 1023 is still in bytes and 1024 is the first KiB, while the last
  // case goes past the largest unit.
  for (const Case& c :
       {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
        Case{104857600, "100.0 MiB"}, Case{1ULL << 30, "1.0 GiB"}, Case{5ULL << 40, "5.0 TiB"},
        Case{3ULL << 50, "3072.0 TiB"}}) {
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  }
}

TEST(ProgressBar, RenderedLine) {
  struct Case {
    uint64_t done, total;
    const char* line;
  };
  for (const Case& c : {
           Case{0, 2048, "f [                              ]   0%  0 B / 2.0 KiB"},
           Case{1024, 2048, "f [###############               ]  50%  1.0 KiB / 2.0 KiB"},
           Case{2048, 2048, "f [##############################] 100%  2.0 KiB / 2.0 KiB"},
           // An empty file is done at once; a server that sends more than it announced
           // does not draw past the end.
           Case{0, 0, "f [##############################] 100%  0 B / 0 B"},
           Case{4096, 2048, "f [##############################] 100%  4.0 KiB / 2.0 KiB"},
       }) {
    EXPECT_EQ(ProgressBar::render("f", c.done, c.total), c.line) << c.done << "/" << c.total;
  }
}

// What a bar writes; its clock advances 1 ms per report.
std::string drawn(const std::function<void(ProgressBar&)>& use) {
  auto now = std::chrono::steady_clock::time_point();
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    // The clock moves first and then answers, so the first report is at 1 ms.
    ProgressBar bar(out, "f", [&now] { return now += std::chrono::milliseconds(1); });
    use(bar);
  }
  // The bar is gone by now, since its destructor may still write a newline. Closing the stream
  // then makes `buffer` and `size` final.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Report `done` arrives at done + 1 ms. Lines are drawn at 1, 101, 201 and so on up to 901 ms, and
// at 1001 ms for the last report, which makes eleven.
TEST(ProgressBar, FirstAndLastAreAlwaysDrawnThoseBetweenAtMostTenTimesASecond) {
  std::string text = drawn([](ProgressBar& bar) {
    for (uint64_t done = 0; done <= 1000; ++done) bar.update(done, 1000);
  });
  EXPECT_EQ(text.rfind("\r" + ProgressBar::render("f", 0, 1000) + "\x1b[K", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\r" + ProgressBar::render("f", 1000, 1000) + "\x1b[K\n")) << text;
  // One second of reports: the first, ten in between, the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 11) << text;
}

TEST(ProgressBar, NothingDrawnNoNewline) {
  // The destructor calls `finish` here too, but without a drawn line it must write nothing.
  EXPECT_EQ(drawn([](ProgressBar&) {}), "");
}

}  // namespace
}  // namespace mirt::tools
