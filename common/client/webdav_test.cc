/*
 * Checks the two building blocks of a transfer without any server: the path arithmetic of a
 * listing entry, and the file reader that feeds an upload. The path cases are a table of inputs
 * and expected results. The reader is driven in the order a transfer needs, from construction
 * through open to repeated reads, while a callback records the progress.
 */
#include "common/client/webdav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "common/utils/temp_dir.h"

namespace mirt::client {
namespace {

TEST(DAVFileInfo, NameAndRelativePath) {
  struct Case {
    const char* path;
    const char* name;
    const char* start;
    const char* relative;
  };
  // Both paths are normalised before they are compared, and a start without a leading slash counts
  // from the root. From "/depot/other/x" to "/depot/dir/" it takes two steps up and one down,
  // "../../dir". An empty path stands for the root, which is ".." as seen from "/a".
  const Case cases[] = {
      {"/depot/dir/file.txt", "file.txt", "/depot", "dir/file.txt"},
      {"/depot/dir/file.txt", "file.txt", "/depot/dir/", "file.txt"},
      {"/depot/dir", "dir", "/depot/dir", "."},
      {"/depot/dir/", "dir", "/depot/other/x", "../../dir"},
      {"/depot/a b", "a b", "/", "depot/a b"},
      {"/depot/dir", "dir", "depot", "dir"},
      {"/depot/./x/../dir", "dir", "/depot", "dir"},
      {"file", "file", "/", "file"},
      {"", "", "/a", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DAVFileInfo info{c.path, "file", 0};
    EXPECT_EQ(info.name(), c.name);
    EXPECT_EQ(info.relative_path(c.start), c.relative);
  }
}

TEST(UploadFile, ReadsInPiecesAndReportsProgress) {
  utils::TempDir dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string path = dir.path() + "/data";
  std::ofstream(path, std::ios::binary) << "0123456789";

  std::vector<std::pair<uint64_t, uint64_t>> calls;
  UploadFile file(path, [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });
  EXPECT_EQ(file.size(), 10u);
  EXPECT_TRUE(calls.empty());  // the size is taken, the file not yet opened
  file.open();
  EXPECT_EQ(file.read(3), "012");
  EXPECT_EQ(file.read(), "3456789");
  EXPECT_EQ(file.read(), "");
  using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
  // Opening reports (0, 10) and each read reports the new position, including the last one, which
  // finds nothing more and repeats (10, 10).
  EXPECT_EQ(calls, (Calls{{0, 10}, {3, 10}, {10, 10}, {10, 10}}));
  file.rewind();
  EXPECT_EQ(file.position(), 0u);
  EXPECT_EQ(file.read(4), "0123");
}

TEST(UploadFile, EmptyAndMissingFiles) {
  utils::TempDir dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string empty = dir.path() + "/empty";
  std::ofstream(empty).close();
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  UploadFile file(empty, [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });
  file.open();
  EXPECT_EQ(file.read(), "");
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 0}}));

  // The size is taken on construction, so a missing file fails there and not at open().
  EXPECT_THROW(UploadFile(dir.path() + "/missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace mirt::client
