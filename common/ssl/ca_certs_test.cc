#include "common/ssl/ca_certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/exceptions/value_error.h"
#include "common/utils/temp_dir.h"

namespace mirt::ssl {
namespace {

using Flag = ServiceVerificationFlags;

// Each call makes a key of its own, so two CAs of the same name are still different certificates.
// With `valid_days` 0 the validity ends about when it begins.
Issued make_ca(const std::string& cn, int valid_days = 30) {
  CaOptions options;
  options.subject = Value{{"CN", cn}};
  options.valid_days = valid_days;
  options.bits = 1024;
  return create_ca(options);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string cn_of(const Certificate& cert) {
  return x509_name_to_dict(cert.subject()).value("CN", "");
}

TEST(VerificationFlags, Normalisation) {
  struct Case {
    std::vector<VerifyFlag> given;
    std::vector<Flag> expected;
  };
  // Nothing given means the strict check, which also displaces accept_all. kaz_mirt_ca brings
  // mirt_ca with it, but beside strict_check only mirt_ca remains. A flag that is both given and
  // implied appears once.
  std::vector<Case> cases = {
      {{}, {Flag::STRICT_CHECK}},
      {{"strict_check"}, {Flag::STRICT_CHECK}},
      {{"strict_check", "kaz_mirt_ca"}, {Flag::STRICT_CHECK, Flag::MIRT_CA}},
      {{Flag::ACCEPT_ALL, Flag::STRICT_CHECK}, {Flag::STRICT_CHECK}},
      {{"kaz_mirt_ca"}, {Flag::KAZ_MIRT_CA, Flag::MIRT_CA}},
      {{"mirt_ca", "replace_expired_ca"}, {Flag::MIRT_CA, Flag::REPLACE_EXPIRED_CA}},
      {{Flag::KAZ_MIRT_CA, Flag::MIRT_CA}, {Flag::KAZ_MIRT_CA, Flag::MIRT_CA}},
      {{"accept_all"}, {Flag::ACCEPT_ALL}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(normalize_verification_flags(cases[i].given), cases[i].expected) << "case " << i;
  }
  try {
    // The first flag is valid, so the message has to name the second.
    normalize_verification_flags({"mirt_ca", "bogus"});
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_STREQ(err.what(), "Invalid verification mode bogus");
  }
}

TEST(CertsFromPem, FindsEveryBlockAndSkipsBrokenOnes) {
  auto a = make_ca("CA one");
  auto b = make_ca("CA two");
  std::string pem_a = as_pem(a.cert);
  std::string pem_b = as_pem(b.cert);
  // Text around blocks, blocks without newline between them, dashes of other lengths.
  std::string b_odd = pem_b;
  // Two dashes now stand before the words and three after them.
  b_odd.replace(0, std::string("-----BEGIN CERTIFICATE-----").size(), "--BEGIN CERTIFICATE---");
  // Four begin markers: two good blocks, one whose body is no certificate and one that never ends.
  // The third is skipped and the fourth ends the scan, which leaves two results.
  std::string text = "junk before\n" + pem_a + "between" + b_odd +
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                     "-----BEGIN CERTIFICATE-----\nunterminated";
  auto certs = certs_from_pem(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(cn_of(certs[0]), "CA one");
  EXPECT_EQ(cn_of(certs[1]), "CA two");
  EXPECT_TRUE(certs_from_pem("").empty());
  // The words end the text, so `inner` equals its size, 17, and the bounds check has to come
  // before the look at the next character.
  EXPECT_TRUE(certs_from_pem("BEGIN CERTIFICATE").empty());
}

TEST(CaCertFile, WritesEachSubjectOnceAndReadsBack) {
  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  // Neither `sub` nor `dir` exists yet; writing has to create both.
  std::string path = dir.path() + "/sub/dir/ca-certs.pem";
  auto a = make_ca("CA one");
  auto a_again = make_ca("CA one");  // another key, same subject
  auto b = make_ca("CA two");
  std::vector<Certificate> list;
  list.push_back(copy_certificate(a.cert));
  list.push_back(copy_certificate(a_again.cert));
  list.push_back(copy_certificate(b.cert));
  write_ca_cert_file(path, list);
  std::string text = read_file(path);
  // `a_again` shares its subject with `a`, which comes first in the list, so only `a` and `b` are
  // written.
  EXPECT_EQ(text, as_pem(a.cert) + as_pem(b.cert));
  auto back = read_ca_cert_file(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(as_pem(back[0]), as_pem(a.cert));

  // A shorter list replaces the longer one entirely.
  std::vector<Certificate> one;
  one.push_back(copy_certificate(b.cert));
  write_ca_cert_file(path, one);
  EXPECT_EQ(read_file(path), as_pem(b.cert));
  EXPECT_THROW(read_ca_cert_file(dir.path() + "/missing.pem"), std::runtime_error);
}

TEST(CaCertFile, StateOfTheList) {
  auto valid = make_ca("valid CA");
  auto expired = make_ca("expired CA", 0);
  // One second ahead of the clock, so that the end of the zero-day CA lies at or before it.
  std::time_t now = std::time(nullptr) + 1;
  // Takes pointers because the elements of an initializer list cannot be moved out; the copies are
  // made by `copy_certificate`.
  auto list = [](std::initializer_list<const Certificate*> certs) {
    std::vector<Certificate> out;
    for (const auto* cert : certs) out.push_back(copy_certificate(*cert));
    return out;
  };
  Certificate builtin = builtin_ca_cert();
  EXPECT_EQ(ca_certs_state({}, now), MirtCaState::UNAVAILABLE);
  EXPECT_EQ(ca_certs_state(list({&builtin}), now), MirtCaState::UNAVAILABLE);
  EXPECT_EQ(ca_certs_state(list({&builtin, &valid.cert}), now), MirtCaState::AVAILABLE);
  // This and the next line use the same two CAs in opposite order: the first one decides the
  // state.
  EXPECT_EQ(ca_certs_state(list({&expired.cert, &valid.cert}), now), MirtCaState::EXPIRED);
  EXPECT_EQ(ca_certs_state(list({&valid.cert, &expired.cert}), now), MirtCaState::AVAILABLE);
}

// A CA whose common name has the reserved string tag 0x0F, which OpenSSL parses but cannot
// convert: re-signed, so it is a certificate as a service could send it.
Issued make_ca_with_odd_common_name(const std::string& cn) {
  Issued ca = make_ca("placeholder");
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_commonName, 0x0F,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_subject_name(ca.cert.get(), name);
  X509_set_issuer_name(ca.cert.get(), name);
  X509_NAME_free(name);
  X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256());
  return ca;
}

// One such certificate in the service's list must not stop the list from being read, judged
// and written: every connect goes through these steps.
TEST(CaCertFile, CommonNameOfAnUnconvertibleStringType) {
  auto odd = make_ca_with_odd_common_name("Odd CA");
  auto other = make_ca("CA two");
  std::string text = as_pem(odd.cert) + as_pem(other.cert);
  ASSERT_NE(text.find("BEGIN CERTIFICATE"), std::string::npos);
  auto certs = certs_from_pem(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(cn_of(certs[0]), "Odd CA");
  EXPECT_FALSE(is_builtin_ca(certs[0]));
  EXPECT_EQ(ca_certs_state(certs, std::time(nullptr)), MirtCaState::AVAILABLE);

  auto dir = utils::make_temp_dir(std::filesystem::temp_directory_path().string());
  std::string path = dir.path() + "/ca-certs.pem";
  write_ca_cert_file(path, certs);
  EXPECT_EQ(read_file(path), text);
  auto back = read_ca_cert_file(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(cn_of(back[0]), "Odd CA");
  EXPECT_EQ(cn_of(back[1]), "CA two");
}

TEST(BuiltinCa, RecognisedByCommonName) {
  Certificate builtin = builtin_ca_cert();
  EXPECT_TRUE(is_builtin_ca(builtin));
  EXPECT_FALSE(builtin_ca_common_name().empty());
  // This CA has a key of its own and still counts as built in, since the common name alone is
  // compared.
  auto same_name = make_ca(builtin_ca_common_name());
  EXPECT_TRUE(is_builtin_ca(same_name.cert));
  EXPECT_FALSE(is_builtin_ca(make_ca("other").cert));
}

}  // namespace
}  // namespace mirt::ssl
