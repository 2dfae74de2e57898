#include "tools/standin/dav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/utils/temp_dir.h"

namespace mirt::standin {
namespace {

namespace fs = std::filesystem;

class DavAreaTest : public ::testing::Test {
 protected:
  DavAreaTest()
      : outside_(utils::make_temp_dir(fs::temp_directory_path().string())),
        root_(utils::make_temp_dir(fs::temp_directory_path().string())),
        dav_("/depot/", root_.path()) {
    write(root() / "a.txt", "0123456789");
    fs::create_directories(root() / "dir" / "sub");
    write(root() / "dir" / "x y.bin", "xy");
    write(fs::path(outside_.path()) / "secret", "secret");
    fs::create_directory_symlink(outside_.path(), root() / "out");
    fs::create_symlink(fs::path(outside_.path()) / "secret", root() / "dir" / "secret-link");
    fs::create_symlink(root() / "a.txt", root() / "dir" / "inside-link");
  }

  fs::path root() const { return root_.path(); }
  static void write(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
  }
  HttpResponse send(std::string method, std::string target, Headers headers = {},
                    std::string body = {}) const {
    HttpRequest request{std::move(method), std::move(target), std::move(headers), std::move(body)};
    return dav_.handle(request);
  }

  utils::TempDir outside_;
  utils::TempDir root_;
  DavArea dav_;
};

TEST_F(DavAreaTest, NoPathLeavesTheRoot) {
  const char* refused[] = {
      "/depot/../a.txt",
      "/depot/dir/../../etc/passwd",
      "/depot/%2e%2e/x",
      "/depot/dir/%2E%2E/a.txt",
      "/depot/dir%2F..%2F..%2Fx",
      "/depot/out/secret",
      "/depot/out",
      "/depot/dir/secret-link",
      "/depot/a%00.txt",
  };
  for (const char* target : refused) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "PUT", "PROPFIND"}) {
      EXPECT_EQ(send(method, target, {}, "data").status, 403) << method;
    }
  }
  EXPECT_EQ(read(fs::path(outside_.path()) / "secret"), "secret");
  EXPECT_EQ(send("GET", "/depot/dir/inside-link").file, (root() / "a.txt").string());
  // Links that lead out are not listed either.
  std::string listing = send("PROPFIND", "/depot/dir/", {{"Depth", "1"}}).body;
  EXPECT_EQ(listing.find("secret-link"), std::string::npos);
  EXPECT_NE(listing.find("inside-link"), std::string::npos);
  EXPECT_EQ(send("PROPFIND", "/depot/", {{"Depth", "1"}}).body.find("/out"), std::string::npos);
}

TEST_F(DavAreaTest, GetWithRanges) {
  struct Case {
    const char* range;
    int status;
    uint64_t offset, length;
    const char* content_range;
  };
  const Case cases[] = {
      {"", 200, 0, 10, ""},
      {"bytes=2-4", 206, 2, 3, "bytes 2-4/10"},
      {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-4", 206, 6, 4, "bytes 6-9/10"},
      {"bytes=5-100", 206, 5, 5, "bytes 5-9/10"},
      {"bytes=0-", 200, 0, 10, ""},
      {"bytes=-20", 200, 0, 10, ""},
      {"bytes=0-1,4-5", 200, 0, 10, ""},  // several ranges: the whole file
      {"items=1-2", 200, 0, 10, ""},
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"bytes=5-2", 416, 0, 0, "bytes */10"},
      {"bytes=-0", 416, 0, 0, "bytes */10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Headers headers;
    if (*c.range) headers.emplace_back("Range", c.range);
    HttpResponse r = send("GET", "/depot/a.txt", headers);
    EXPECT_EQ(r.status, c.status);
    std::string content_range;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Range") content_range = value;
    }
    EXPECT_EQ(content_range, c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(r.file, (root() / "a.txt").string());
      EXPECT_EQ(r.file_offset, c.offset);
      EXPECT_EQ(r.file_length, c.length);
    }
  }
  EXPECT_EQ(send("GET", "/depot/missing").status, 404);
  EXPECT_EQ(send("GET", "/depot/dir/").status, 405);
  EXPECT_EQ(send("GET", "/depot/dir/x%20y.bin").file_length, 2u);
}

TEST_F(DavAreaTest, Propfind) {
  HttpResponse r = send("PROPFIND", "/depot/dir/", {{"Depth", "1"}});
  EXPECT_EQ(r.status, 207);
  const std::string& xml = r.body;
  EXPECT_NE(xml.find(R"(<D:multistatus xmlns:D="DAV:">)"), std::string::npos);
  // The directory itself first, then its entries by name; directories end in "/".
  size_t self = xml.find("<D:href>/depot/dir/</D:href>");
  size_t sub = xml.find("<D:href>/depot/dir/sub/</D:href>");
  size_t file = xml.find("<D:href>/depot/dir/x%20y.bin</D:href>");
  ASSERT_NE(self, std::string::npos);
  ASSERT_NE(sub, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(self, sub);
  EXPECT_LT(sub, file);
  EXPECT_NE(xml.find("<D:getcontenttype>httpd/unix-directory</D:getcontenttype><D:resourcetype>"
                     "<D:collection/></D:resourcetype>",
                     sub),
            std::string::npos);
  EXPECT_NE(xml.find("<D:getcontentlength>2</D:getcontentlength>", file), std::string::npos);

  struct Case {
    const char* target;
    const char* depth;
    int status;
    int responses;
  };
  const Case cases[] = {
      {"/depot/dir", "0", 207, 1},      {"/depot/dir/", "", 207, 4},
      {"/depot/", "1", 207, 3},         {"/depot/a.txt/", "1", 207, 1},
      {"/depot/missing/", "1", 404, 0}, {"/depot/dir/", "infinity", 403, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " depth " + c.depth);
    Headers headers;
    if (*c.depth) headers.emplace_back("Depth", c.depth);
    HttpResponse answer = send("PROPFIND", c.target, headers);
    EXPECT_EQ(answer.status, c.status);
    int count = 0;
    for (size_t at = 0; (at = answer.body.find("<D:response>", at)) != std::string::npos; ++at) {
      ++count;
    }
    EXPECT_EQ(count, c.responses);
  }
}

TEST_F(DavAreaTest, Put) {
  EXPECT_EQ(send("PUT", "/depot/new.txt", {}, "new").status, 201);
  EXPECT_EQ(read(root() / "new.txt"), "new");
  EXPECT_EQ(send("PUT", "/depot/new.txt", {}, "again").status, 204);
  EXPECT_EQ(read(root() / "new.txt"), "again");
  EXPECT_EQ(send("PUT", "/depot/no/such/dir.txt", {}, "x").status, 409);
  EXPECT_EQ(send("PUT", "/depot/dir", {}, "x").status, 405);
  EXPECT_EQ(send("PUT", "/depot/", {}, "x").status, 405);

  // A streamed body: the server wrote it to the file body_file() chose, the handler moves it.
  HttpRequest head{"PUT", "/depot/dir/streamed", {}, {}};
  std::string file = dav_.body_file(head);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(fs::path(file).parent_path(), root() / "dir");
  write(file, "streamed body");
  EXPECT_NE(send("PROPFIND", "/depot/dir/", {{"Depth", "1"}}).body.find("sub"), std::string::npos);
  EXPECT_EQ(send("PROPFIND", "/depot/dir/", {{"Depth", "1"}}).body.find(DavArea::kPartialPrefix),
            std::string::npos);
  head.body_file = file;
  EXPECT_EQ(dav_.handle(head).status, 201);
  EXPECT_EQ(read(root() / "dir" / "streamed"), "streamed body");
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(dav_.body_file({"PUT", "/depot/../x", {}, {}}), "");
  EXPECT_EQ(dav_.body_file({"PUT", "/depot/missing/x", {}, {}}), "");
}

}  // namespace
}  // namespace mirt::standin
