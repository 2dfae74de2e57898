// File transfer against the stand-in's WebDAV area over real TLS on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/client/dav_listing.h"
#include "common/client/service_client.h"
#include "common/exceptions/value_error.h"
#include "common/types/value.h"
#include "common/utils/log_capture_test_support.h"
#include "common/utils/temp_dir.h"
#include "tools/standin/standin_process.h"

namespace mirt::client {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of DAVFileInfo and outside the unnamed one. Without it a failed comparison of listings would not
// show the entries in this readable form.
void PrintTo(const DAVFileInfo& info, std::ostream* out) {
  *out << "{" << info.path << ", " << info.type << ", " << info.size << "}";
}

namespace {

namespace fs = std::filesystem;
using standin::StandinProcess;
using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr const char* kFixture = "tools/standin/fixtures/demo.json";
constexpr const char* kDepot = "depot.demo.test";
constexpr const char* kDepotKey = "00112233445566778899aabbccddeeff";

// The size seeds the generator, so a given size yields the same bytes in every run and a failing
// transfer can be repeated.
std::string random_bytes(size_t size) {
  std::mt19937_64 random(size);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Makes missing parent directories and replaces an existing file. The stream is a temporary, so
// the content is flushed and the file closed when the statement ends, before a transfer can read
// it.
void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as empty text. For empty expected content the comparison
// alone therefore does not prove that the file exists; a tree() check does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// Everything below `root` as sorted relative names, directories with a trailing "/". Directory
// iteration has no defined order, so only the sorting makes the result comparable with a fixed
// list.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string() +
                    (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WebdavStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dav_root_ = new utils::TempDir(utils::make_temp_dir(fs::temp_directory_path().string()));
    standin::StandinOptions options;
    options.extra_args = {"--dav-root", dav_root_->path()};
    standin_ = new StandinProcess(StandinProcess::start_file(kFixture, options));
  }
  static void TearDownTestSuite() {
    // The process ends before the directory that it serves is given up.
    delete standin_;
    delete dav_root_;
  }

  void SetUp() override {
    // Each test works below its own directory of the area.
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Test names are unique within the suite, so this directory is new for each test.
    // create_directory makes one level only, which is enough below the existing root.
    fs::create_directory(area() / name_);
    local_ =
        std::make_unique<utils::TempDir>(utils::make_temp_dir(fs::temp_directory_path().string()));
    ServiceClientOptions options;
    options.address = {standin_->url()};
    options.username = kDepot;
    options.password = kDepotKey;
    options.ca_cert_file = standin_->ca_file();
    options.proxy_url = std::nullopt;
    options.connect_timeout = 5;
    client_ = std::make_unique<ServiceClient>(options);
  }
  void TearDown() override { standin_->admin_delete("/admin/fault"); }

  static fs::path area() { return dav_root_->path(); }
  fs::path mine() const { return area() / name_; }          // on the service's disk
  // The counterpart of mine(): in the test Listing, remote("d") is "/depot/Listing/d" and names
  // the same directory as mine() / "d". Without an argument there is no trailing slash.
  std::string remote(const std::string& rest = "") const {  // its service path
    return "/depot/" + name_ + (rest.empty() ? "" : "/" + rest);
  }
  fs::path local() const { return local_->path(); }
  void fault(const Value& wanted) const { standin_->admin_post("/admin/fault", wanted); }

  // Static because the suite-wide setup has no test object to store them in.
  static inline utils::TempDir* dav_root_ = nullptr;
  static inline StandinProcess* standin_ = nullptr;
  std::string name_;
  std::unique_ptr<utils::TempDir> local_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(WebdavStandin, UploadThenDownloadByteForByte) {
  // Nothing at all, a single byte, exactly one chunk of 8192, and 10485763 bytes, which leave 3
  // bytes after 1280 full chunks.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{10 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    std::string data = random_bytes(size);
    std::string file = "data-" + std::to_string(size) + ".bin";
    write_file(local() / "up" / file, data);

    Calls up;
    client_->upload((local() / "up" / file).string(), remote(file),
                    [&](uint64_t done, uint64_t total) { up.emplace_back(done, total); });
    ASSERT_FALSE(up.empty());
    // Opening the upload already reports (0, size), so even the empty file gives a call; there the
    // first and the last report are both (0, 0).
    EXPECT_EQ(up.front(), std::make_pair(uint64_t{0}, uint64_t{size}));
    EXPECT_EQ(up.back(), std::make_pair(uint64_t{size}, uint64_t{size}));
    // Pairs compare by their first member and then by the second. With a constant total, sorted
    // means that the progress never goes back.
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    // Compared outside of the macro, so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(read_file(mine() / file) == data) << "stored content differs";

    Calls down;
    fs::path into = local() / ("down-" + std::to_string(size));
    // The destination has to exist, as download does not create it.
    fs::create_directory(into);
    client_->download(remote(file), into.string(), true,
                      [&](uint64_t done, uint64_t total) { down.emplace_back(done, total); });
    EXPECT_TRUE(read_file(into / file) == data) << "downloaded content differs";
    // Chunks of 8192 bytes, each reported against the listed size.
    EXPECT_EQ(down.size(), (size + 8191) / 8192);
    // Rounding up gives 0 reports for the empty file, 1 for 1 or 8192 bytes and 1281 for the
    // largest. Unlike an upload, a download has no opening report of 0, and the minimum caps the
    // last one: 1281 * 8192 would exceed the size.
    for (size_t i = 0; i < down.size(); ++i) {
      EXPECT_EQ(down[i], std::make_pair(std::min<uint64_t>((i + 1) * 8192, size), uint64_t{size}));
    }
    // Holds for the empty file too, where comparing the content could not tell a missing file from
    // an empty one.
    EXPECT_EQ(tree(into), std::vector<std::string>{file}) << "no file left behind";
  }
}

TEST_F(WebdavStandin, UploadReplacesAndRefusesWhatItCannotSend) {
  write_file(local() / "f", "new");
  // Longer than the new content, so a file overwritten in place without being cut would show a
  // leftover tail.
  write_file(mine() / "f", "old content");
  client_->upload((local() / "f").string(), remote("f"));
  EXPECT_EQ(read_file(mine() / "f"), "new");

  // The inner handler checks the text and throws the exception on, so that the macro around it can
  // still check its type.
  EXPECT_THROW(
      {
        try {
          client_->upload(local().string(), remote("d"));
        } catch (const NotSupportedError& e) {
          EXPECT_STREQ(e.what(), "Directory upload not supported");
          throw;
        }
      },
      NotSupportedError);
  EXPECT_THROW(client_->upload((local() / "missing").string(), remote("m")), fs::filesystem_error);
  try {
    client_->upload((local() / "f").string(), remote("no/such/dir/f"));
    ADD_FAILURE() << "no error";
  } catch (const MirtServiceError& e) {
    // WebDAV answers 409 to a PUT whose parent collection does not exist; the upload does not
    // create the missing directories.
    EXPECT_EQ(e.status_code(), 409);
  }
}

TEST_F(WebdavStandin, Listing) {
  write_file(mine() / "d" / "a.txt", "12345");
  write_file(mine() / "d" / "with blank.txt", "");
  fs::create_directories(mine() / "d" / "sub");

  // Vectors compare in order, so this also pins the order by name. The directory has size 0
  // because 0 stands for a size not given.
  std::vector<DAVFileInfo> expected = {{remote("d/a.txt"), "file", 5},
                                       {remote("d/sub"), "dir", 0},
                                       {remote("d/with blank.txt"), "file", 0}};
  // Three spellings of one directory: plain, with a trailing slash, and without the leading slash
  // but with two trailing ones, as in "depot/Listing/d//".
  for (const std::string& path : {remote("d"), remote("d") + "/", remote("d").substr(1) + "//"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client_->webdav_content(path), expected);
  }
  std::vector<DAVFileInfo> with_base = client_->webdav_content(remote("d"), true);
  // The three entries and the directory itself, which comes first. An assertion that ends the test
  // is needed here because the next lines index the vector.
  ASSERT_EQ(with_base.size(), 4u);
  EXPECT_EQ(with_base[0], (DAVFileInfo{remote("d"), "dir", 0}));
  EXPECT_EQ(with_base[0].relative_path("/depot"), name_ + "/d");

  // A file listed on its own.
  EXPECT_EQ(client_->webdav_content(remote("d/a.txt"), true),
            (std::vector<DAVFileInfo>{{remote("d/a.txt"), "file", 5}}));
}

TEST_F(WebdavStandin, MissingPathsAre404) {
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the list of the loop needs one common type.
  for (auto call :
       {+[](ServiceClient&c, const std::string&p, const std::string&) { c.webdav_content(p); },
        +[](ServiceClient&c, const std::string&p, const std::string&local) {
          c.download(p, local);
        }}) {
    try {
      call(*client_, remote("nothing"), local().string());
      ADD_FAILURE() << "no error";
    } catch (const MirtServiceError& e) {
      EXPECT_EQ(e.status_code(), 404);
      // The handler would accept a derived class as well, so the name is compared to pin the exact
      // one.
      EXPECT_EQ(e.class_name(), "MirtServiceError");
    }
  }
  EXPECT_TRUE(tree(local()).empty());
}

TEST_F(WebdavStandin, DirectoryDownloadWithAndWithoutTheSourceDirectory) {
  write_file(mine() / "src" / "a.txt", "a");
  write_file(mine() / "src" / "sub" / "b c.txt", "bc");
  // More than two chunks, so the reports for this file are 8192, 16384 and 20000.
  write_file(mine() / "src" / "sub" / "deeper" / "d", random_bytes(20000));
  fs::create_directories(mine() / "src" / "empty");

  Calls calls;
  auto progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  EXPECT_THROW(client_->download(remote("src"), (local() / "kept").string(), true, progress),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(local() / "kept")) << "the destination itself is not created";
  fs::create_directory(local() / "kept");
  client_->download(remote("src"), (local() / "kept").string(), true, progress);
  const std::vector<std::string> files = {"a.txt",       "empty/",      "sub/",
                                          "sub/b c.txt", "sub/deeper/", "sub/deeper/d"};
  std::vector<std::string> under_src;
  for (const auto& f : files) under_src.push_back("src/" + f);
  // A common prefix keeps the sorted order, and "src/" sorts before everything that begins with
  // it, so the list still matches the output of tree().
  under_src.insert(under_src.begin(), "src/");
  EXPECT_EQ(tree(local() / "kept"), under_src);
  EXPECT_EQ(read_file(local() / "kept" / "src" / "sub" / "b c.txt"), "bc");
  EXPECT_TRUE(read_file(local() / "kept/src/sub/deeper/d") ==
              read_file(mine() / "src/sub/deeper/d"));
  // The walk goes depth first by name, which makes this the last file. Its total of 20000 shows
  // that progress counts per file; over the whole tree it would be 20003.
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{20000}, uint64_t{20000}));

  fs::create_directory(local() / "flat");
  client_->download(remote("src"), (local() / "flat").string(), false);
  EXPECT_EQ(tree(local() / "flat"), files);

  // Downloading again into the same place overwrites.
  write_file(mine() / "src" / "a.txt", "changed");
  client_->download(remote("src"), (local() / "flat").string(), false);
  EXPECT_EQ(read_file(local() / "flat" / "a.txt"), "changed");
}

TEST_F(WebdavStandin, ListingEdgeCasesFromTheService) {
  // The fault names "/depot/", yet it applies to the request for this test's directory below it.
  auto answer = [&](const std::string& body) {
    fault({{"path", "/depot/"}, {"method", "PROPFIND"}, {"status", 207}, {"body", body}});
  };
  const std::string head = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
  answer(head + "<D:response><D:href>/depot/x%20y/</D:href><D:propstat><D:prop><D:resourcetype>" +
         "<D:collection/></D:resourcetype></D:prop></D:propstat></D:response></D:multistatus>");
  // The trailing slash is dropped, %20 is decoded, and the missing length gives 0. Listing alone
  // also passes on an entry that is not below the requested directory; download is what refuses
  // those.
  EXPECT_EQ(client_->webdav_content(remote()),
            (std::vector<DAVFileInfo>{{"/depot/x y", "dir", 0}}));

  // Well-formed XML without a single response gets its own message, distinct from the "Invalid
  // davxml: " prefix expected for documents that are refused as such.
  answer(head + "<D:error/></D:multistatus>");
  try {
    client_->webdav_content(remote());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "No valid davxml given");
  }
}

TEST_F(WebdavStandin, HostileListingsFailClearly) {
  // Entity a has 12 characters and each of the nine entities b to j refers ten times to the one
  // before, so expanding j would give 12 billion characters. The text itself stays small, so a
  // limit on the size received would not stop it.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "lollollollol">)";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += "<!ENTITY " + std::string(1, c) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + std::string(1, static_cast<char>(c - 1)) + ";";
    laughs += "\">";
  }
  laughs += R"(]><D:multistatus xmlns:D="DAV:"><D:response><D:href>/&j;</D:href>)"
            R"(<D:propstat/></D:response></D:multistatus>)";
  // Well-formed but nested 10001 levels deep including the root, at roughly 110 kB.
  std::string deep = R"(<D:multistatus xmlns:D="DAV:">)";
  for (int i = 0; i < 10000; ++i) deep += "<D:x>";
  for (int i = 0; i < 10000; ++i) deep += "</D:x>";
  deep += "</D:multistatus>";
  const std::string padding = "<!-- padding -->";

  struct Case {
    const char* name;
    std::string body;
    size_t repeat;
  };
  const Case cases[] = {{"billion laughs", laughs, 1},
                        {"deep", deep, 1},
                        {"huge", padding, kMaxDavListingSize / padding.size() + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault({{"path", "/depot/"},
           {"method", "PROPFIND"},
           {"status", 207},
           {"body", c.body},
           {"repeat", c.repeat}});
    try {
      // Downloads instead of only listing, so that the check below can show that nothing was
      // written.
      client_->download(remote(), local().string());
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_TRUE(e.message().starts_with("Invalid davxml: ")) << e.message();
    }
    EXPECT_TRUE(tree(local()).empty());
  }
}

// A listing entry that is not a direct child of the directory listed is refused before
// anything is written: its name could otherwise lead the download out of the destination.
TEST_F(WebdavStandin, EntriesOutsideTheListedDirectoryAreRefused) {
  write_file(mine() / "d" / "ok.txt", "ok");
  const std::string base = remote("d");
  // Parent steps in plain form and with slashes that appear only after percent-decoding, a path
  // elsewhere, another host, a sibling directory, a grandchild, a NUL byte in the name, and the
  // directory itself a second time.
  for (const std::string& href :
       std::vector<std::string>{base + "/../../escape.txt", base + "/..%2F..%2Fescape.txt",
                                "/etc/passwd", "https://other.example" + base + "/x",
                                remote("other/x"), base + "/a/b", base + "/%00x", base}) {
    SCOPED_TRACE(href);
    std::string listing = R"(<D:multistatus xmlns:D="DAV:">)";
    // The stray entry comes last, after a file that could be fetched. An empty local directory
    // afterwards proves that the whole listing is checked before the first write.
    for (const std::string& h : {base + "/", base + "/ok.txt", href}) {
      listing += "<D:response><D:href>" + h + "</D:href><D:propstat><D:prop>" +
                 "<D:getcontentlength>2</D:getcontentlength></D:prop></D:propstat></D:response>";
    }
    listing += "</D:multistatus>";
    // The first entry says directory.
    listing.replace(listing.find("<D:getcontentlength>2</D:getcontentlength>"),
                    std::string_view("<D:getcontentlength>2</D:getcontentlength>").size(),
                    "<D:resourcetype><D:collection/></D:resourcetype>");
    fault({{"path", base}, {"method", "PROPFIND"}, {"status", 207}, {"body", listing}});
    try {
      client_->download(base, local().string());
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("holds an entry outside of it"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(tree(local()).empty());
  }
  // The same listing without the stray entry downloads.
  client_->download(base, local().string());
  // No fault was cleared before this download, yet it sees the real directory: a fault is used up
  // by the call it hits.
  EXPECT_EQ(tree(local()), (std::vector<std::string>{"d/", "d/ok.txt"}));
}

TEST_F(WebdavStandin, ShortDownloadLeavesNoFileUnderItsName) {
  std::string data = random_bytes(300000);
  write_file(mine() / "f.bin", data);
  write_file(local() / "f.bin", "previous");
  // Once before any content arrives and once after 12 full chunks (98304 bytes) and part of the
  // next.
  for (int cut : {0, 100000}) {
    SCOPED_TRACE(cut);
    fault({{"path", remote("f.bin")}, {"method", "GET"}, {"truncate", cut}});
    EXPECT_THROW(client_->download(remote("f.bin"), local().string()), MirtServiceConnectionError);
    // The earlier file survives whole, which rules out writing the incoming data directly under
    // the final name.
    EXPECT_EQ(read_file(local() / "f.bin"), "previous");
    EXPECT_EQ(tree(local()), std::vector<std::string>{"f.bin"}) << "a partial file was left";
  }
  // The client is usable after the broken transfer.
  client_->download(remote("f.bin"), local().string());
  EXPECT_TRUE(read_file(local() / "f.bin") == data);
}

// A failure on this side midway (here the progress callback's) ends the transfer with that
// failure: no partial file under the final name on either side, and the client stays usable.
TEST_F(WebdavStandin, FailureMidwayKeepsNoPartialFile) {
  std::string data = random_bytes(1024 * 1024);
  write_file(local() / "up" / "f.bin", data);
  // Lets the opening report of 0 and the final one pass and throws at the first report in between.
  auto stop_midway = [](uint64_t done, uint64_t total) {
    if (done > 0 && done < total) throw std::runtime_error("stopped by the caller");
  };
  EXPECT_THROW(client_->upload((local() / "up" / "f.bin").string(), remote("f.bin"), stop_midway),
               std::runtime_error);
  // The stand-in drops the body it did not receive whole once it sees the connection end, which
  // under a sanitizer build and load can take seconds.
  for (int i = 0; i < 500 && !tree(mine()).empty(); ++i) {
    // At most 500 rounds of 20 ms, ten seconds in all. The loop ends as soon as the directory is
    // empty, and the check after it decides.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(tree(mine()).empty());

  write_file(mine() / "f.bin", data);
  fs::create_directory(local() / "down");
  try {
    client_->download(remote("f.bin"), (local() / "down").string(), true, stop_midway);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The handler also catches other errors derived from std::runtime_error, so only the text
    // shows that the callback's own exception came through.
    EXPECT_STREQ(e.what(), "stopped by the caller");
  }
  EXPECT_TRUE(tree(local() / "down").empty());
  client_->download(remote("f.bin"), (local() / "down").string());
  EXPECT_TRUE(read_file(local() / "down" / "f.bin") == data);
}

TEST_F(WebdavStandin, LogLines) {
  write_file(local() / "f", "12345");
  fs::create_directories(mine() / "d" / "e");
  utils::testing::LogCapture log("mirt.client");
  // Works only because "d" was made on the service's side above; an upload into a missing
  // directory fails.
  client_->upload((local() / "f").string(), remote("d/f"));
  client_->download(remote("d"), local().string());
  // Each line is looked up on its own, so their order in the log is not checked.
  for (const std::string& line : {
           "Uploading '" + (local() / "f").string() + "' to '" + remote("d/f") + "' (size: 5)",
           "Creating directory '" + (local() / "d").string() + "'",
           "Recursing to subpaths ['e', 'f'] of " + remote("d"),
           "Creating directory '" + (local() / "d" / "e").string() + "'",
           "Recursing to subpaths [] of " + remote("d/e"),
           "Downloading '" + remote("d/f") + "' to '" + (local() / "d" / "f").string() +
               "' (size: 5)",
       }) {
    EXPECT_TRUE(log.contains(line)) << line << "\nnot in\n" << log.all();
  }
}

TEST_F(WebdavStandin, LocalFailuresPassUnchanged) {
  write_file(mine() / "f", "x");
  // Once for a single file and once for a directory: a missing local destination arrives as the
  // filesystem's error and not as one of the service's.
  EXPECT_THROW(client_->download(remote("f"), (local() / "missing").string()),
               fs::filesystem_error);
  EXPECT_THROW(client_->download(remote(), (local() / "missing" / "deeper").string()),
               fs::filesystem_error);
}

}  // namespace
}  // namespace mirt::client
