/*
 * Checks names, keys, certificates and signing requests by writing them out and reading them back.
 * Name tests convert between maps and OpenSSL names in memory. Most of the others write PEM files
 * to a directory of their own and let the openssl command line tool judge or print them, so the
 * code is not tested merely against itself. They therefore need that tool on the path, and some
 * expected texts follow its output format.
 */
#include "common/ssl/x509.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/exceptions/value_error.h"

namespace mirt::ssl {
namespace {

namespace fs = std::filesystem;

// Small keys keep the suite fast; the size is not what these tests are about.
constexpr int kBits = 1024;

// The directory name holds the process id and the test name, so tests running side by side do not
// touch each other's files.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mirt_x509_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is passed on.
    std::ofstream(p) << text;
    return p.string();
  }

  // Output of the openssl command line tool, the independent reader of what we write.
  static std::string run(const std::string& command) {
    std::string out;
    // Standard error is merged into the output, so expected texts are found on whichever stream
    // the tool prints them.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    // A nonzero exit status puts "FAILED: " in front, so comparing with "" or "...: OK" also tests
    // the exit status.
    return (status == 0 ? "" : "FAILED: ") + out;
  }

  fs::path dir_;
};

TEST_F(X509Test, NameConversionTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"CN": "a"})", R"({"CN": "a"})"},
      // Long keys win over short ones; empty and null values are left out; the order is fixed.
      {R"({"commonName": "long", "CN": "short", "O": "", "OU": null, "C": "DE"})",
       R"({"C": "DE", "CN": "long"})"},
      {R"({"emailAddress": "x@y.z", "L": "Stadt", "ST": "Land", "O": "Ö AG"})",
       R"({"ST": "Land", "L": "Stadt", "O": "Ö AG", "emailAddress": "x@y.z"})"},
      {R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    Value out = x509_name_to_dict(x509_name_from_dict(Value::parse(c.in)));
    // The expected text is parsed and dumped as well, so spacing in the table does not matter.
    EXPECT_EQ(out.dump(), Value::parse(c.out).dump()) << c.in;
  }
  Value full = x509_name_to_dict(create_x509_name(Value::parse(R"({"CN": "given"})")));
  // One entry for each row of the attribute table: the given common name and six defaults.
  EXPECT_EQ(full.size(), 7u);
  EXPECT_EQ(full["CN"], "given");
}

// Name entries of string types OpenSSL converts, and of types or contents it cannot: those give
// their bytes as UTF-8 with U+FFFD for what is not, never an error.
TEST_F(X509Test, NameEntriesOfEveryStringType) {
  struct Case {
    const char* name;
    int type;
    std::string bytes;
    std::string cn;  // empty: left out
  };
  // Texts with a NUL inside need an explicit length. The BMPString holds two bytes per character:
  // 00 e9, 00 74, 00 e9 are é, t, é. In "bad\xc3(" the byte c3 announces a second byte that "("
  // cannot be, so c3 alone becomes U+FFFD (ef bf bd) and "(" stays.
  const Case cases[] = {
      {"UTF8String", V_ASN1_UTF8STRING, "Ö CA", "Ö CA"},
      {"PrintableString", V_ASN1_PRINTABLESTRING, "Plain CA", "Plain CA"},
      {"BMPString", V_ASN1_BMPSTRING, std::string("\0\xe9\0t\0\xe9", 6), "été"},
      {"T61String as Latin-1", V_ASN1_T61STRING, "caf\xe9", "café"},
      {"reserved tag 0x0F", 0x0F, "Odd CA", "Odd CA"},
      {"reserved tag 0x0F, not UTF-8", 0x0F, "Odd\xff", "Odd\xef\xbf\xbd"},
      {"UTF8String, not UTF-8", V_ASN1_UTF8STRING, "bad\xc3(", "bad\xef\xbf\xbd("},
      {"reserved tag 0x0F, a NUL inside", 0x0F, std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", 0x0F, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without a common name, so the entry added below is the first one and the one
    // x509_name_to_dict reports. "O" shows that an odd entry does not disturb its neighbours.
    X509Name name = x509_name_from_dict(Value::parse(R"({"O": "Org"})"));
    ASSERT_EQ(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, c.type,
                                         reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                         static_cast<int>(c.bytes.size()), -1, 0),
              1);
    Value out = x509_name_to_dict(name);
    EXPECT_EQ(out["O"], "Org");
    EXPECT_EQ(out.value("CN", ""), c.cn);
    EXPECT_NO_THROW(out.dump());  // valid UTF-8 throughout
  }
}

TEST_F(X509Test, CaAndServerCertificateVerifyWithOpenssl) {
  // Both DNS names of the server certificate, host.test and localhost, lie within the permitted
  // domains; a name outside them would fail the openssl verification below. The constraints list
  // DNS names only, so the IP addresses are not restricted.
  Issued ca = create_ca({.subject = Value::parse(R"({"CN": "Test CA", "O": "Org"})"),
                         .valid_days = 10,
                         .bits = kBits,
                         .permitted_domains = {".test", "localhost"}});
  EXPECT_TRUE(is_self_signed(ca.cert));
  EXPECT_EQ(ca.key.bits(), kBits);
  Issued server = create_server_cert({.subject = Value::parse(R"({"CN": "localhost"})"),
                                      .valid_days = 5,
                                      .ip_addresses = {"127.0.0.1", "::1"},
                                      .hostnames = {"host.test"},
                                      .ca_key = &ca.key,
                                      .ca_cert = &ca.cert,
                                      .bits = kBits});
  EXPECT_FALSE(is_self_signed(server.cert));
  std::time_t now = std::time(nullptr);
  // Five days are 432,000 seconds; the tolerance of 60 covers the time between issuing and reading
  // the clock.
  EXPECT_NEAR(static_cast<double>(server.cert.not_after() - now), 5 * 86400.0, 60.0);

  std::string ca_file = write("ca.pem", as_pem(ca.cert));
  std::string cert_file = write("cert.pem", as_pem(server.cert));
  EXPECT_EQ(run("openssl verify -CAfile " + ca_file + " " + cert_file), cert_file + ": OK\n");
  std::string text = run("openssl x509 -noout -text -in " + cert_file);
  // The given host comes first and the common name is appended after it. The tool prints ::1 in
  // its long form.
  for (const char* expected :
       {"DNS:host.test, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
        "CA:FALSE", "TLS Web Server Authentication, TLS Web Client Authentication",
        "Digital Signature, Non Repudiation, Key Encipherment", "sha256WithRSAEncryption"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  std::string ca_text = run("openssl x509 -noout -text -in " + ca_file);
  // ".test" shows up as "test" because create_ca strips the leading dot. The line breaks and
  // indentation are those of the tool.
  for (const char* expected :
       {"CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign",
        "Permitted:\n                  DNS:test\n                  DNS:localhost"}) {
    EXPECT_NE(ca_text.find(expected), std::string::npos) << expected << "\n" << ca_text;
  }
}

TEST_F(X509Test, IntermediateCaIsSignedByItsIssuer) {
  Issued root = create_ca({.subject = Value::parse(R"({"CN": "Root"})"), .bits = kBits});
  Issued sub = create_ca({.subject = Value::parse(R"({"CN": "Sub"})"),
                          .bits = kBits,
                          .ca_key = &root.key,
                          .ca_cert = &root.cert});
  EXPECT_FALSE(is_self_signed(sub.cert));
  EXPECT_EQ(x509_name_to_dict(sub.cert.issuer())["CN"], "Root");
  std::string root_file = write("root.pem", as_pem(root.cert));
  std::string sub_file = write("sub.pem", as_pem(sub.cert));
  // The root has pathlen:0, which still lets this pass: Sub is the last certificate of the chain
  // here, not an intermediate above another one.
  EXPECT_EQ(run("openssl verify -CAfile " + root_file + " " + sub_file), sub_file + ": OK\n");
}

TEST_F(X509Test, SubjectWithoutCommonNameIsRefused) {
  EXPECT_THROW(create_ca({.subject = Value::parse(R"({"O": "x"})"), .bits = kBits}), ValueError);
  try {
    // An empty common name is dropped when the name is built, so it must give the same error as a
    // missing one.
    create_ca({.subject = Value::parse(R"({"CN": ""})"), .bits = kBits});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "commonName missing in subject");
  }
}

TEST_F(X509Test, KeysRoundTripThroughPemWithAndWithoutPassphrase) {
  Issued ca = create_ca({.subject = Value::parse(R"({"CN": "k"})"), .bits = kBits});
  std::string plain = write("plain.pem", as_pem(ca.key));
  std::string secret = write("secret.pem", as_pem(ca.key, "pass phrase"));
  EXPECT_NE(as_pem(ca.key).find("BEGIN PRIVATE KEY"), std::string::npos);
  // The PEM label tells the two PKCS #8 forms apart, so this shows that the pass phrase really led
  // to encryption.
  EXPECT_NE(as_pem(ca.key, "x").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(load_key(plain).bits(), kBits);
  EXPECT_EQ(load_key(secret, "pass phrase").bits(), kBits);
  // With -noout a key that loads prints nothing, so empty output means that the tool could decrypt
  // the file.
  EXPECT_EQ(run("openssl pkey -noout -passin pass:'pass phrase' -in " + secret), "");
  EXPECT_THROW(as_pem(ca.cert, "x"), ValueError);
}

TEST_F(X509Test, LoadKeyFailuresNameTheFile) {
  Issued ca = create_ca({.subject = Value::parse(R"({"CN": "k"})"), .bits = kBits});
  std::string secret = write("secret.pem", as_pem(ca.key, "right"));
  std::string ec = dir_ / "ec.pem";
  // ASSERT rather than EXPECT, because the last case in the table needs this file.
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec), "");
  struct Case {
    std::string file;
    std::optional<std::string> pass;
    std::string message_part;
  } cases[] = {
      {secret, "wrong", "Failed to load private key from '" + secret + "': "},
      {secret, std::nullopt, "Failed to load private key from '" + secret + "': "},
      {write("junk.pem", "not a key"), std::nullopt, "junk.pem': "},
      {(dir_ / "missing.pem").string(), std::nullopt, "missing.pem': "},
      {ec, std::nullopt, "': Not a RSA private key, but id-ecPublicKey"},
  };
  for (const Case& c : cases) {
    try {
      load_key(c.file, c.pass);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(X509Test, SigningRequestCarriesNamesAndVerifies) {
  SigningRequest csr =
      create_server_cert_signing_request({.subject = Value::parse(R"({"CN": "srv.test"})"),
                                          .ip_addresses = {"10.0.0.1"},
                                          .bits = kBits});
  std::string file = write("req.pem", as_pem(csr.request));
  std::string text = run("openssl req -noout -verify -text -in " + file);
  EXPECT_NE(text.find("DNS:srv.test, IP Address:10.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  // The tool checks the request's signature against the public key inside the request.
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
}

TEST_F(X509Test, CertificateFromPemRejectsGarbage) {
  // There is a BEGIN line but no END line, so the PEM reader returns null and check turns that
  // into the exception.
  EXPECT_THROW(Certificate::from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n"), std::runtime_error);
}

}  // namespace
}  // namespace mirt::ssl
