/*
 * Runs the listing parser and the path encoder over tables of named inputs, with two small
 * builders that wrap fragments into multistatus documents. Accepted documents are compared with
 * the full list of entries, and refused ones by the start of the ValueError's message. The test of
 * hostile documents also watches from outside the parser: an inotify watch on a local file and a
 * listening loopback socket would record an access made during parsing. Those two must be set up
 * before the documents are built, because the file's path and the socket's port are written into
 * them.
 */
#include "common/client/dav_listing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/percent_encoding.h"
#include "common/exceptions/value_error.h"
#include "common/utils/temp_dir.h"
#include "common/utils/unique_fd.h"

namespace mirt::client {

// GoogleTest finds this overload through the argument's namespace, so it has to stand outside the
// unnamed one. A failed comparison then prints path, type and size.
void PrintTo(const DAVFileInfo& info, std::ostream* out) {
  *out << "{" << info.path << ", " << info.type << ", " << info.size << "}";
}

namespace {

// The prefix D is bound on the root, so fragments passed in can use it without declaring it.
std::string multistatus(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses +
         "</D:multistatus>";
}

// Both arguments go in unescaped, which lets a case place entities, CDATA or malformed markup
// inside the href or the properties.
std::string response(const std::string& href, const std::string& props) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

constexpr const char* kDir = "<D:resourcetype><D:collection/></D:resourcetype>";

// Whole vectors are compared, so order and the absence of further entries are tested too. An entry
// without properties is expected as "file" with size 0, the defaults of DAVFileInfo.
TEST(DavListing, Entries) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<DAVFileInfo> expected;
  };
  // In "/a%2/b%zz%41" only "%41" is a complete escape and becomes "A"; the other two stay as
  // written. The dot entries include "%2e%2e", which shows that names are judged after decoding.
  const Case cases[] = {
      {"file with size",
       multistatus(response("/depot/a.txt",
                            "<D:getcontentlength>12"
                            "</D:getcontentlength>")),
       {{"/depot/a.txt", "file", 12}}},
      {"collection", multistatus(response("/depot/d/", kDir)), {{"/depot/d", "dir", 0}}},
      {"directory content type",
       multistatus(response("/depot/d",
                            "<D:getcontenttype>httpd/unix-directory"
                            "</D:getcontenttype>")),
       {{"/depot/d", "dir", 0}}},
      {"trailing slashes and %20",
       multistatus(response("/depot/my%20dir//", kDir)),
       {{"/depot/my dir", "dir", 0}}},
      {"bad escapes stay", multistatus(response("/a%2/b%zz%41", "")), {{"/a%2/b%zzA", "file", 0}}},
      {"no size given", multistatus(response("/f", "<D:getcontentlength/>")), {{"/f", "file", 0}}},
      {"size with blanks and plus",
       multistatus(response("/f",
                            "<D:getcontentlength> +7\n"
                            "</D:getcontentlength>")),
       {{"/f", "file", 7}}},
      {"other prefix, same namespace",
       R"(<m xmlns:x="DAV:"><x:response><x:href>/p</x:href><x:propstat><x:prop>)"
       R"(<x:resourcetype><x:collection/></x:resourcetype></x:prop></x:propstat></x:response></m>)",
       {{"/p", "dir", 0}}},
      {"dot entries dropped",
       multistatus(response("/d/.", kDir) + response("/d/..", kDir) + response("/d/%2e%2e/", kDir) +
                   response("/d/x", "")),
       {{"/d/x", "file", 0}}},
      {"response without propstat skipped",
       multistatus("<D:response><D:href>/a</D:href></D:response>" + response("/b", "")),
       {{"/b", "file", 0}}},
      {"href not first: skipped",
       multistatus("<D:response><D:propstat/><D:href>/a</D:href></D:response>"),
       {}},
      {"empty href skipped", multistatus(response("", "")), {}},
      {"entities and CDATA in href",
       multistatus(response("/a&amp;b<![CDATA[c]]>", "")),
       {{"/a&bc", "file", 0}}},
      {"property outside DAV: ignored",
       multistatus(response("/x", R"(<o:resourcetype xmlns:o="other"><D:collection/>)"
                                  "</o:resourcetype>")),
       {{"/x", "file", 0}}},
      {"comments and blanks between responses",
       multistatus("\n <!-- c -->\n" + response("/x", "") + "\n"),
       {{"/x", "file", 0}}},
      {"empty multistatus", multistatus(""), {}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise show just the shared line of the
    // loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dav_listing(c.xml), c.expected);
  }
}

// A listing is refused as a whole: in the first case the valid entry "/a" is not returned, because
// the element after it is no response.
TEST(DavListing, InvalidListings) {
  struct Case {
    const char* name;
    std::string xml;
    const char* message;  // start of the ValueError's message
  };
  // Where the reason is libxml2's own wording, only the prefix is compared, so the test does not
  // depend on the library's text. The oversized number has 20 digits and exceeds the 64-bit
  // maximum of 18446744073709551615.
  const Case cases[] = {
      {"element other than response", multistatus(response("/a", "") + "<D:href>/b</D:href>"),
       "No valid davxml given"},
      {"response outside DAV:", R"(<D:multistatus xmlns:D="DAV:"><response/></D:multistatus>)",
       "No valid davxml given"},
      {"not XML", "PROPFIND failed", "Invalid davxml: "},
      {"empty", "", "Invalid davxml: "},
      {"unclosed", multistatus("<D:response>"), "Invalid davxml: "},
      {"undeclared entity", multistatus(response("/&x;", "")), "Invalid davxml: "},
      {"negative size", multistatus(response("/f", "<D:getcontentlength>-1</D:getcontentlength>")),
       "Invalid davxml: getcontentlength '-1' is no size"},
      {"size beyond 64 bits",
       multistatus(response("/f",
                            "<D:getcontentlength>99999999999999999999"
                            "</D:getcontentlength>")),
       "Invalid davxml: getcontentlength"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_dav_listing(c.xml);
      // Reached only when nothing was thrown; without it a document accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    }
  }
}

// Entity bombs, external entities and DTDs, deep nesting and size: refused before they cost
// memory or touch the disk or the network.
TEST(DavListing, HostileListingsAreRefusedWithoutReadingAnything) {
  utils::TempDir dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string secret = dir.path() + "/secret.txt";
  // The temporary stream closes the file at the end of this statement. The watch is added
  // afterwards, so the test's own write leaves no event behind.
  std::ofstream(secret) << "MARKER-7f3a";
  // Non-blocking, so that the read at the end returns at once when no event is queued.
  utils::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(inotify.get(), 0);
  ASSERT_GE(::inotify_add_watch(inotify.get(), secret.c_str(), IN_OPEN | IN_ACCESS), 0);

  // A listener that would see any fetch of an external entity.
  utils::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Zero-initialisation leaves the port at 0, which lets the kernel choose a free one;
  // getsockname() below reads it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without an accept(), so a fetch during
  // parsing would not hang on the connection and would still be found at the end.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.dtd";

  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "lollollollollol">)";
  // The letters b to k make ten levels of ten references each, so "&k;" would expand to 10^10
  // copies of the 15 characters of a, about 150 GB, from a document of less than a kilobyte.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string previous(1, static_cast<char>(c - 1));
    laughs += "<!ENTITY " + std::string(1, c) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + previous + ";";
    laughs += "\">";
  }
  laughs += R"(]><D:multistatus xmlns:D="DAV:">)" + response("/&k;", "") + "</D:multistatus>";
  std::string deep = R"(<D:multistatus xmlns:D="DAV:">)";
  // The tags are balanced, so the depth is the only reason for libxml2 to refuse the document.
  for (int i = 0; i < 10000; ++i) deep += "<D:response>";
  for (int i = 0; i < 10000; ++i) deep += "</D:response>";
  deep += "</D:multistatus>";

  struct Case {
    const char* name;
    std::string xml;
  };
  // The cases end at different points. Those with a DOCTYPE stop at the parser's hook, the deep
  // one at libxml2's depth limit, and XInclude parses but fails as a child of the root that is no
  // response. In the last case the blanks alone equal the limit, so the surrounding tags push it
  // over and it is refused before parsing.
  const Case cases[] = {
      {"billion laughs", laughs},
      {"external entity, path", R"(<!DOCTYPE m [<!ENTITY s SYSTEM ")" + secret +
                                    R"(">]><D:multistatus xmlns:D="DAV:">)" + response("/&s;", "") +
                                    "</D:multistatus>"},
      {"external entity, file URL", R"(<!DOCTYPE m [<!ENTITY s SYSTEM "file://)" + secret +
                                        R"(">]><D:multistatus xmlns:D="DAV:">)" +
                                        response("/&s;", "") + "</D:multistatus>"},
      {"external parameter entity over the network",
       R"(<!DOCTYPE m [<!ENTITY % p SYSTEM ")" + url +
           R"("> %p;]><D:multistatus xmlns:D="DAV:"/>)"},
      {"external DTD", R"(<!DOCTYPE m SYSTEM ")" + secret + R"("><D:multistatus xmlns:D="DAV:"/>)"},
      {"external DTD over the network",
       R"(<!DOCTYPE m SYSTEM ")" + url + R"("><D:multistatus xmlns:D="DAV:"/>)"},
      {"XInclude", R"(<D:multistatus xmlns:D="DAV:" xmlns:xi="http://www.w3.org/2001/XInclude">)"
                   R"(<xi:include href=")" +
                       secret + R"(" parse="text"/></D:multistatus>)"},
      {"10,000 levels deep", deep},
      {"larger than the limit", multistatus(std::string(kMaxDavListingSize, ' '))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::vector<DAVFileInfo> entries = parse_dav_listing(c.xml);
      for (const DAVFileInfo& entry : entries) {
        // Should a document be accepted, this tells whether the file's content got into a path,
        // which is worse than the plain failure reported after the loop.
        EXPECT_EQ(entry.path.find("MARKER"), std::string::npos);
      }
      // XInclude is simply not processed: an element other than a response.
      ADD_FAILURE() << "no error, " << entries.size() << " entries";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().find("MARKER"), std::string::npos);
      // The message must not repeat the input at length; the largest document here is over 16 MiB.
      EXPECT_LT(e.message().size(), 1000u);
    }
  }
  char events[4096];
  // Both descriptors are non-blocking, so a negative result means that nothing arrived. They are
  // checked once after all the cases, so a failure here does not tell which document caused it.
  EXPECT_LT(::read(inotify.get(), events, sizeof events), 0) << "the local file was opened";
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "an entity was fetched";
}

// Each pair is tested in both directions, so encoding and decoding must be inverse for these
// paths. The last pair holds characters that have to pass through unchanged.
TEST(DavListing, PercentCoding) {
  struct Case {
    const char* decoded;
    const char* encoded;
  };
  const Case cases[] = {
      {"/depot/a b", "/depot/a%20b"},
      {"/100%/x?y#z", "/100%25/x%3Fy%23z"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/keep-._~!$&'()*+,;=:@", "/keep-._~!$&'()*+,;=:@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_path(c.decoded), c.encoded);
    EXPECT_EQ(base::percent_decode(c.encoded), c.decoded);
  }
  // These work in one direction only and cannot join the table: "%" would be encoded as "%25". An
  // incomplete escape is kept as text, and hex digits are read in either case, so "%4a" and "%4A"
  // both give "J".
  EXPECT_EQ(base::percent_decode("%"), "%");
  EXPECT_EQ(base::percent_decode("%4"), "%4");
  EXPECT_EQ(base::percent_decode("%4a%4A"), "JJ");
}

}  // namespace
}  // namespace mirt::client
