// File transfer against a real WebDAV server: nginx with its DAV modules on loopback over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/client/nginx_dav_peer.h"
#include "common/client/service_client.h"
#include "common/exceptions/errors.h"
#include "common/utils/temp_dir.h"

namespace mirt::client {
namespace {

namespace fs = std::filesystem;
using testing::NginxDavPeer;

// The same size and seed give the same bytes, so a test can build the expected content a second
// time instead of keeping it, as the directory download does with random_bytes(20000, 3).
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xff);
  return data;
}

// The parent directories are made first because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the function returns.
void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so comparing content says nothing about
// whether an empty file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ServiceClientOptions options_for(const NginxDavPeer& nginx) {
  ServiceClientOptions options;
  options.address = {nginx.url()};
  options.username = nginx.username();
  options.password = nginx.password();
  options.ca_cert_file = nginx.ca_file();
  options.proxy_url = std::nullopt;
  options.connect_timeout = 5;
  return options;
}

// Every (done, total) a transfer reported.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ProgressCallback callback() {
    // The callback captures this, so the Progress object must stay where it is until the transfer
    // has ended.
    return [this](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  }
};

class NginxDav : public ::testing::Test {
 protected:
  NginxDav() : local_(utils::make_temp_dir(fs::temp_directory_path().string())) {}
  std::string local(const std::string& name) const { return local_.path() + "/" + name; }

  NginxDavPeer nginx_;
  utils::TempDir local_;
  // Declared after nginx_ because options_for reads the address, login and CA file of the running
  // server. Members are destroyed in reverse order, so the client goes first.
  ServiceClient client_{options_for(nginx_)};
};

struct FileCase {
  const char* name;
  const char* remote;
  size_t size;
};

class NginxDavFile : public NginxDav, public ::testing::WithParamInterface<FileCase> {};

TEST_P(NginxDavFile, UploadLandsOnTheServerAndDownloadBringsItBack) {
  const FileCase& c = GetParam();
  std::string data = random_bytes(c.size, 7);
  write_file(local("source"), data);

  Progress up;
  client_.upload(local("source"), c.remote, up.callback());
  // The service path minus its "/depot" prefix is the path below the server's directory:
  // "/depot/x/y/z.bin" is looked up as "/x/y/z.bin" there.
  std::string on_server = nginx_.dav_dir() + std::string(c.remote).substr(strlen("/depot"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 3000000 random bytes; only
  // the path is shown.
  EXPECT_TRUE(read_file(on_server) == data) << on_server;
  ASSERT_FALSE(up.calls.empty());
  // The first report must come before any byte counts as sent. For the empty file the first and
  // last reports are both (0, 0).
  EXPECT_EQ(up.calls.front(), std::make_pair(uint64_t{0}, uint64_t{c.size}));
  EXPECT_EQ(up.calls.back(), std::make_pair(uint64_t{c.size}, uint64_t{c.size}));

  Progress down;
  fs::create_directories(local("back"));
  client_.download(c.remote, local("back"), true, down.callback());
  std::string name = fs::path(c.remote).filename().string();
  EXPECT_TRUE(read_file(local("back/" + name)) == data);
  // An empty file has no chunk to report, so the download callback need not have run at all.
  if (c.size > 0) {
    ASSERT_FALSE(down.calls.empty());
    EXPECT_EQ(down.calls.back(), std::make_pair(uint64_t{c.size}, uint64_t{c.size}));
  }
}

// The nested case makes no directories beforehand, so the upload only succeeds if x and x/y come
// into being on the way.
INSTANTIATE_TEST_SUITE_P(Sizes, NginxDavFile,
                         ::testing::Values(FileCase{"empty", "/depot/empty.bin", 0},
                                           FileCase{"one_byte", "/depot/one.bin", 1},
                                           FileCase{"blank_in_name", "/depot/a b.bin", 8193},
                                           FileCase{"nested_new_dirs", "/depot/x/y/z.bin",
                                                    3000000}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NginxDav, ListingOfWhatTheServerHolds) {
  write_file(nginx_.dav_dir() + "/images/a.iso", std::string(1234, 'a'));
  write_file(nginx_.dav_dir() + "/images/with blank.txt", "xy");
  write_file(nginx_.dav_dir() + "/images/sub/deeper.txt", "z");

  // The path is given without its leading slash and with a trailing one, yet the entries must come
  // back as full "/depot/..." paths. They are sorted because the server's order is not part of the
  // check.
  auto entries = client_.webdav_content("depot/images/");
  std::sort(entries.begin(), entries.end(),
            [](const DAVFileInfo& a, const DAVFileInfo& b) { return a.path < b.path; });
  // Only direct children are expected: sub appears with size 0, while sub/deeper.txt does not
  // appear.
  std::vector<DAVFileInfo> expected = {{"/depot/images/a.iso", "file", 1234},
                                       {"/depot/images/sub", "dir", 0},
                                       {"/depot/images/with blank.txt", "file", 2}};
  EXPECT_EQ(entries, expected);

  auto with_base = client_.webdav_content("/depot/images", true);
  // The three children plus the directory itself, which must come first.
  EXPECT_EQ(with_base.size(), 4u);
  EXPECT_EQ(with_base.front().path, "/depot/images");
  EXPECT_TRUE(with_base.front().is_dir());
}

TEST_F(NginxDav, DirectoryDownloadWithAndWithoutItsOwnDirectory) {
  write_file(nginx_.dav_dir() + "/tree/top.txt", "top");
  write_file(nginx_.dav_dir() + "/tree/sub/inner.bin", random_bytes(20000, 3));
  write_file(nginx_.dav_dir() + "/tree/sub/empty", "");

  fs::create_directories(local("with"));
  client_.download("/depot/tree", local("with"));
  EXPECT_EQ(read_file(local("with/tree/top.txt")), "top");
  EXPECT_TRUE(read_file(local("with/tree/sub/inner.bin")) == random_bytes(20000, 3));
  // Existence is checked directly, since read_file would return the same empty string for a
  // missing file.
  EXPECT_TRUE(fs::is_regular_file(local("with/tree/sub/empty")));

  fs::create_directories(local("without"));
  // With false the content of tree lands directly in the destination, so no directory named tree
  // may appear there.
  client_.download("/depot/tree", local("without"), false);
  EXPECT_EQ(read_file(local("without/top.txt")), "top");
  EXPECT_TRUE(fs::is_regular_file(local("without/sub/inner.bin")));
  EXPECT_FALSE(fs::exists(local("without/tree")));
}

TEST_F(NginxDav, MissingPathIs404) {
  // Caught by hand because EXPECT_THROW alone would not give access to the status code.
  try {
    client_.webdav_content("/depot/nothing-here");
    FAIL() << "no error";
  } catch (const MirtServiceError& e) {
    EXPECT_EQ(e.status_code(), 404) << e.what();
  }
  fs::create_directories(local("dest"));
  EXPECT_THROW(client_.download("/depot/nothing-here", local("dest")), MirtServiceError);
}

TEST_F(NginxDav, WrongPasswordIsRefused) {
  auto options = options_for(nginx_);
  options.password = "wrong";
  ServiceClient wrong(options);
  write_file(local("f"), "data");
  EXPECT_THROW(wrong.upload(local("f"), "/depot/f"), MirtServiceAuthenticationError);
  // The refusal must also leave nothing on the server's disk.
  EXPECT_FALSE(fs::exists(nginx_.dav_dir() + "/f"));
}

}  // namespace
}  // namespace mirt::client
