/*
 * Checks the crypt functions from three sides: fixed vectors, direct comparison with libxcrypt,
 * and the rules for settings, salts, validation and methods. Most of the work is done by tables
 * whose rows hold a setting or method and what must come out of it. For SHA-crypt, libxcrypt
 * serves as the reference only up to 16 salt bytes; with longer salts the results are expected to
 * differ from it.
 */
#include "crypt/crypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/exceptions/value_error.h"
#include "crypt/crypt_md5.h"
#include "crypt/crypt_sha2.h"

namespace mirt::crypt {
namespace {

// The reference result. crypt_r returns a pointer into data, so the text is copied into the string
// before data goes out of scope. A null result becomes an empty string, which the prefix check in
// EqualsLibxcrypt rejects.
std::string libxcrypt(const std::string& password, const std::string& setting) {
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting.c_str(), &data);
  return out ? out : "";
}

struct Vector {
  std::string setting;
  std::string password;
  std::string expected;
};

// The published SHA-crypt test vectors whose salts have at most 16 characters.
TEST(CryptTest, PublishedVectors) {
  // The "rounds=10" rows expect "rounds=1000" in the result, so they cover the clamping as well as
  // the digest.
  const Vector kVectors[] = {
      {"$5$saltstring", "Hello world!",
       "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
      {"$5$rounds=77777$short", "we have a short salt string but not a short password",
       "$5$rounds=77777$short$JiO1O3ZpDAxGJeaDIuqCoEFysAe1mZNJRs3pw0KQRd/"},
      {"$5$rounds=123456$asaltof16chars..", "a short string",
       "$5$rounds=123456$asaltof16chars..$gP3VQ/6X7UUEW3HkBn2w1/Ptq2jxPyzV/cZKmF/wJvD"},
      {"$5$rounds=10$roundstoolow", "the minimum number is still observed",
       "$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC"},
      {"$6$saltstring", "Hello world!",
       "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
       "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
      {"$6$rounds=77777$short", "we have a short salt string but not a short password",
       "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/"
       "ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
      {"$6$rounds=123456$asaltof16chars..", "a short string",
       "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu."
       "Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJAstJeonj1"},
      {"$6$rounds=10$roundstoolow", "the minimum number is still observed",
       "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4"
       "ZEQpyUNGc0dqbpBYYBaHHrsX."},
  };
  for (const Vector& v : kVectors) {
    EXPECT_EQ(crypt(v.password, v.setting), v.expected) << v.setting;
  }
}

// Salts of 17 to 32 bytes are used whole, where the published scheme (and libxcrypt) stops at
// 16. These vectors come from crypt/testdata/shacrypt_reference.py, a separate transcription of
// the published algorithm over Python's hashlib: cut at 16 it reproduces the published vectors
// (the first three settings here are published ones, with the long-salt results libxcrypt
// gives); cut at 32 it gives the results below.
TEST(CryptTest, SaltsLongerThanSixteenBytesAreUsedUpToThirtyTwo) {
  // The salts beginning with "0123" are exactly 32 characters, the longest used whole. The last
  // row, index 7, is used again after the loop with "WXYZ" added to its salt, so it must keep that
  // position.
  const Vector kVectors[] = {
      {"$5$rounds=10000$saltstringsaltstring", "Hello world!",
       "$5$rounds=10000$saltstringsaltstring$Fu1kRGa0O4kxXevKoylx5kPJR11dRmYCWARsBUDSng/"},
      {"$5$rounds=5000$toolongsaltstring", "This is just a test",
       "$5$rounds=5000$toolongsaltstring$oNYnlv/53lwkdoe6sy8xI61DT6b5Z2P7S1lTAwM/yrA"},
      {"$5$rounds=1400$anotherlongsaltstring",
       "a very much longer text to encrypt.  This one even stretches over morethan one line.",
       "$5$rounds=1400$anotherlongsaltstring$xbhdj8gH3MetAPGUqz.LrAFggUKZ9d.6Rxk8Gqdgw61"},
      {"$5$0123456789abcdefghijklmnopqrstuv", "Hello world!",
       "$5$0123456789abcdefghijklmnopqrstuv$LIGMXll7kXYYq1URAALSeXDN0cvS4zIESvDctUpyOj1"},
      {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
       "$6$rounds=10000$saltstringsaltstring$RezNI2PljeZiWObPqeSex84Y1IySQfbqstLH7e9y4z0Qe9GYcXZ"
       "vsRFjTLMsNWhmGVfeWurk1lDWvzluZpZKp1"},
      {"$6$rounds=5000$toolongsaltstring", "This is just a test",
       "$6$rounds=5000$toolongsaltstring$yhZm9L5iaHEhM0XGm0nRh3S6zVLayDqL3PZtQtQPHs4VpSvGDHm."
       "GCLZ94t56jtl7BVM5ZSFw2lMmEtVKyKe8."},
      {"$6$rounds=1400$anotherlongsaltstring",
       "a very much longer text to encrypt.  This one even stretches over morethan one line.",
       "$6$rounds=1400$anotherlongsaltstring$..nSl8k.P0IozFQf5k2pZGoSbGzrKcdIRL8Ge2K1Sv6eH7lfHOcN"
       "3MehWvsNoWzF/9es41OCIiIeqH8Q9cEAk/"},
      {"$6$0123456789abcdefghijklmnopqrstuv", "Hello world!",
       "$6$0123456789abcdefghijklmnopqrstuv$ROaUJKgBFaP5Cjfdj0j4iaySQi4UEbWzMj8r3xv0/zqD."
       "jh34CBhLWcmTBPjJG/kfX6Jt1KfLmPJIMp3lat0l."},
  };
  for (const Vector& v : kVectors) {
    EXPECT_EQ(crypt(v.password, v.setting), v.expected) << v.setting;
    // libxcrypt reads only 16 bytes of these salts, so equality would mean that the longer salt
    // had been cut there too.
    EXPECT_NE(crypt(v.password, v.setting), libxcrypt(v.password, v.setting)) << v.setting;
  }
  // Beyond 32 bytes the salt is cut, and the result names the salt as used.
  EXPECT_EQ(crypt("Hello world!", "$6$0123456789abcdefghijklmnopqrstuvWXYZ"), kVectors[7].expected);
}

// The lengths reach different paths of the hash: the empty password skips the loops over its
// length, and 200 bytes exceed both SHA digest sizes, so the digest has to be repeated to cover
// them. The UTF-8 entry brings in bytes above 0x7f.
const std::vector<std::string> kPasswords = {
    "",
    "password",
    "Hello world!",
    "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93 \xe5\xaf\x86\xe7\xa0\x81",  // "pässwörd ✓ 密码"
    std::string(200, 'x') + "",
};

// Salt characters of every class of the alphabet, "." and "/" included.
constexpr std::string_view kSaltChars = "./Zz09aAsaltSALT";

// One scheme's row. A rounds segment carries its own closing "$", since the test joins prefix,
// segment and salt without adding a separator; max_salt bounds the salt lengths tried.
struct DifferentialCase {
  std::string prefix;
  size_t max_salt;
  std::vector<std::string> rounds;  // parameter segments, "" for none
};

class CryptLibxcryptTest : public ::testing::TestWithParam<DifferentialCase> {};

// Combines every rounds segment, salt length from 0 to max_salt and password: 4 x 17 x 5 = 340
// comparisons for a SHA scheme, 1 x 9 x 5 = 45 for MD5.
TEST_P(CryptLibxcryptTest, EqualsLibxcrypt) {
  const DifferentialCase& c = GetParam();
  for (const std::string& rounds : c.rounds) {
    for (size_t len = 0; len <= c.max_salt; ++len) {
      std::string setting = c.prefix + rounds + std::string(kSaltChars.substr(0, len));
      // An empty salt needs its closing "$" to be a setting at all.
      if (len == 0) setting += "$";
      for (const std::string& password : kPasswords) {
        std::string expected = libxcrypt(password, setting);
        // Stops here if libxcrypt refused the setting, since a failed reference would otherwise
        // look like a wrong hash from crypt.
        ASSERT_EQ(expected.substr(0, 3), c.prefix) << setting;
        EXPECT_EQ(crypt(password, setting), expected) << setting << " / " << password;
      }
    }
  }
}

// SHA salts stop at 16 because longer ones differ from libxcrypt by design. The name function
// takes the digit out of the prefix, so "$5$" runs as Method5; gtest names cannot hold "$".
INSTANTIATE_TEST_SUITE_P(
    Schemes, CryptLibxcryptTest,
    ::testing::Values(
        DifferentialCase{"$1$", 8, {""}},
        DifferentialCase{"$5$", 16, {"", "rounds=1000$", "rounds=5000$", "rounds=10000$"}},
        DifferentialCase{"$6$", 16, {"", "rounds=1000$", "rounds=5000$", "rounds=10000$"}}),
    [](const auto& param_info) { return "Method" + param_info.param.prefix.substr(1, 1); });

// A finished crypt string is a valid setting and hashes to itself.
TEST(CryptTest, FullCryptStringAsSetting) {
  // The settings include one with rounds and the empty salt "$6$$". Parsing stops at the "$" after
  // the salt, so the old hash at the end of the string has no effect on the new one.
  for (std::string setting : {"$1$abcdefgh", "$5$rounds=1000$abc", "$6$abc", "$6$$"}) {
    std::string hashed = crypt("secret", setting);
    EXPECT_EQ(crypt("secret", hashed), hashed);
    EXPECT_EQ(libxcrypt("secret", hashed), hashed);
  }
}

// Prefix, total length and hash part are checked separately for each case. The final check cuts 19
// and 7 characters, the lengths of "$6$rounds=5000$abc$" and "$6$abc$", to leave just the hash
// characters.
TEST(CryptTest, SettingRules) {
  struct Case {
    std::string setting;
    std::string same_as;  // the setting that must give the same hash
    std::string prefix;   // what the result begins with
    // Follows from the digest size at 6 bits a character: 16 bytes give 22, 32 give 43 and 64 give
    // 86.
    size_t hash_chars;
  };
  const Case kCases[] = {
      // Rounds below the minimum are raised to it, and the result says so.
      {"$6$rounds=10$abc", "$6$rounds=1000$abc", "$6$rounds=1000$abc$", 86},
      {"$5$rounds=-5$abc", "$5$rounds=1000$abc", "$5$rounds=1000$abc$", 43},
      // Rounds given keep their parameter even at the default; no rounds, no parameter.
      {"$6$rounds=5000$abc", "$6$rounds=5000$abc", "$6$rounds=5000$abc$", 86},
      {"$6$rounds=05000$abc", "$6$rounds=5000$abc", "$6$rounds=5000$abc$", 86},
      {"$6$abc", "$6$abc", "$6$abc$", 86},
      // Other parameters are dropped and the default rounds apply.
      {"$6$foo=1$abc", "$6$abc", "$6$abc$", 86},
      // "rounds=" not closed by "$" is salt text.
      {"$6$rounds=10000", "$6$rounds=10000", "$6$rounds=10000$", 86},
      // MD5 ignores parameters and cuts its salt at 8 bytes.
      {"$1$abc=def$xyz", "$1$xyz", "$1$xyz$", 22},
      {"$1$rounds=2000$xyz", "$1$xyz", "$1$xyz$", 22},
      {"$1$abcdefghijkl", "$1$abcdefgh", "$1$abcdefgh$", 22},
      // The type is read as a number.
      {"$06$abc", "$6$abc", "$6$abc$", 86},
  };
  for (const Case& c : kCases) {
    std::string hashed = crypt("secret", c.setting);
    EXPECT_EQ(hashed.substr(0, c.prefix.size()), c.prefix) << c.setting;
    EXPECT_EQ(hashed.size(), c.prefix.size() + c.hash_chars) << c.setting;
    EXPECT_EQ(hashed.substr(hashed.size() - c.hash_chars),
              crypt("secret", c.same_as).substr(crypt("secret", c.same_as).size() - c.hash_chars))
        << c.setting;
  }
  // The default rounds with or without the parameter give the same digest.
  EXPECT_EQ(crypt("secret", "$6$rounds=5000$abc").substr(19), crypt("secret", "$6$abc").substr(7));
}

// Calls rounds_of without hashing, so the upper limit can be tested without running 999999999
// rounds. The longest value first saturates in parse_decimal and is then clamped; -1 is a valid
// number that is raised to the minimum.
TEST(CryptTest, RoundsAreClamped) {
  const std::map<std::string, long long> kCases = {
      {"$6$rounds=10$abc", 1000},
      {"$6$rounds=1000000000$abc", 999999999},
      {"$6$rounds=99999999999999999999999$abc", 999999999},
      {"$6$rounds=-1$abc", 1000},
      {"$6$rounds=123456$abc", 123456},
  };
  for (const auto& [setting, rounds] : kCases) {
    EXPECT_EQ(CryptSHA2::rounds_of(Salt(setting)), rounds) << setting;
  }
  EXPECT_EQ(CryptSHA2::rounds_of(Salt("$6$abc")), std::nullopt);
  EXPECT_EQ(CryptSHA2::rounds_of(Salt("$6$foo=1$abc")), std::nullopt);
}

// Messages are compared word for word. Empty input, a missing first "$" and bad structure are
// refused by the Salt constructor. An id such as 7 parses and fails at the method lookup, while
// 99999999999 does not fit an int and is refused by the constructor with the same wording.
TEST(CryptTest, MalformedSettings) {
  const std::map<std::string, std::string> kCases = {
      {"", "salt must be a non-empty string"},
      {"abc", "salt string must start with '$'"},
      {"6$abc", "salt string must start with '$'"},
      {"$", "invalid salt format"},
      {"$6", "invalid salt format"},
      {"$6$", "invalid salt format"},
      {"$x$abc", "invalid salt format"},
      {"$$abc", "invalid salt format"},
      {"$6x$abc", "invalid salt format"},
      {"$6$rounds=1000$", "invalid salt format"},
      {"$7$abc", "unrecognized salt type: 7"},
      {"$2$abc$def", "unrecognized salt type: 2"},
      {"$0$abc", "unrecognized salt type: 0"},
      {"$99999999999$abc", "unrecognized salt type: 99999999999"},
  };
  for (const auto& [setting, message] : kCases) {
    try {
      crypt("secret", setting);
      ADD_FAILURE() << "no error for '" << setting << "'";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << setting;
    }
  }
  // The setting itself parses here; rounds_of throws because "ten" and the empty text are not
  // decimal numbers.
  EXPECT_THROW(crypt("secret", "$6$rounds=ten$abc"), ValueError);
  EXPECT_THROW(crypt("secret", "$6$rounds=$abc"), ValueError);
}

// Starts from real hashes and varies the input: wrong password, last character changed, one
// character added, hash absent, or a rounds parameter put in.
TEST(CryptTest, IsValid) {
  const std::string md5 = crypt("secret", "$1$abcdefgh");
  const std::string sha256 = crypt("secret", "$5$rounds=1000$abc");
  const std::string sha512 = crypt("secret", "$6$abc");
  // The changed last character is "a", or "b" if the hash already ends in "a", so that row cannot
  // match by chance. substr(7) drops "$6$abc$" to put a rounds parameter in: 5000 is the default
  // and keeps the digest valid, 5001 does not.
  const struct {
    std::string password;
    std::string expected;
    bool valid;
  } kCases[] = {
      {"secret", md5, true},
      {"secret", sha256, true},
      {"secret", sha512, true},
      {"Secret", sha512, false},
      {"", sha512, false},
      {"secret", sha512.substr(0, sha512.size() - 1) + (sha512.back() == 'a' ? "b" : "a"), false},
      {"secret", sha512 + "x", false},
      {"secret", "$6$abc", false},
      {"secret", "$6$rounds=5000$abc$" + sha512.substr(7), true},
      {"secret", "$6$rounds=5001$abc$" + sha512.substr(7), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Crypt::is_valid(c.password, c.expected), c.valid) << c.expected;
    // Called through an MD5 object, the check gives the same answers for SHA strings: the scheme
    // comes from the expected string, not from the object.
    EXPECT_EQ(Crypt::for_method(Method::MD5)->is_valid(c.password, c.expected), c.valid);
  }
  EXPECT_THROW(Crypt::is_valid("secret", "$7$abc$def"), ValueError);
}

// MD5 settings carry no rounds even when 10000 is asked for, and SHA settings leave out the
// default 5000. The value 10 stays as given, since clamping happens on reading.
TEST(CryptTest, GenerateSalt) {
  const struct {
    Method method;
    std::optional<long long> rounds;
    std::string prefix;
    size_t salt_chars;
  } kCases[] = {
      {Method::MD5, std::nullopt, "$1$", 8},     {Method::MD5, 10000, "$1$", 8},
      {Method::SHA256, std::nullopt, "$5$", 32}, {Method::SHA512, std::nullopt, "$6$", 32},
      {Method::SHA512, 5000, "$6$", 32},         {Method::SHA512, 10000, "$6$rounds=10000$", 32},
      {Method::SHA256, 10, "$5$rounds=10$", 32},
  };
  for (const auto& c : kCases) {
    std::string salt = Crypt::generate_salt(c.method, c.rounds);
    ASSERT_EQ(salt.substr(0, c.prefix.size()), c.prefix) << salt;
    std::string text = salt.substr(c.prefix.size());
    EXPECT_EQ(text.size(), c.salt_chars) << salt;
    EXPECT_EQ(text.find_first_not_of(SYMBOLS), std::string::npos) << salt;
    // Both salts are random, so only their lengths can be compared.
    EXPECT_EQ(mksalt(c.method, c.rounds).size(), salt.size());
  }
  EXPECT_EQ(mksalt().substr(0, 3), "$6$");
  EXPECT_NE(mksalt(), mksalt());
}

// Every symbol turns up about equally often: a biased draw (a modulus that is not a divisor of
// 256, a short alphabet) shows as missing or crowded symbols.
TEST(CryptTest, GeneratedSaltsUseTheWholeAlphabetEvenly) {
  // 2000 salts of 32 symbols make 64000 draws, about 1000 for each of the 64 symbols. The standard
  // deviation is near 31, so the limits 700 and 1300 lie more than nine deviations out and a fair
  // draw practically never fails.
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    // substr(3) drops the "$6$" prefix, whose characters would distort the counts.
    for (char c : mksalt(Method::SHA512).substr(3)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), SYMBOLS.size());
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 700) << c;
    EXPECT_LT(n, 1300) << c;
  }
}

// Given a method in place of a setting, crypt draws a salt itself, so two calls with the same
// password must differ, and is_valid must still accept the result from the salt stored in it.
TEST(CryptTest, CryptWithMethodMakesNewSalt) {
  for (Method m : {Method::MD5, Method::SHA256, Method::SHA512}) {
    std::string hashed = crypt("secret", m);
    EXPECT_EQ(Salt(hashed).type, m.value());
    EXPECT_FALSE(Salt(hashed).params.has_value()) << hashed;
    EXPECT_TRUE(Crypt::is_valid("secret", hashed));
    EXPECT_NE(crypt("secret", m), hashed);
  }
  EXPECT_EQ(crypt("secret").substr(0, 3), "$6$");
}

TEST(MethodTest, ValueOf) {
  EXPECT_EQ(Method::value_of("md5"), Method::MD5);
  EXPECT_EQ(Method::value_of("Sha256"), Method::SHA256);
  EXPECT_EQ(Method::value_of("SHA512"), Method::SHA512);
  try {
    Method::value_of("sha1");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unrecognized method 'SHA1'");
  }
  EXPECT_THROW(Method::value_of(""), ValueError);
}

// Follows an id through the whole chain: setting to Method, Method to factory, factory to scheme
// object, and back to the same Method.
TEST(MethodTest, ForSaltAndSchemes) {
  const struct {
    std::string setting;
    Method method;
    std::string_view prefix;
    size_t max_salt;
  } kCases[] = {
      {"$1$abc", Method::MD5, CryptMD5::SALT_PREFIX, 8},
      {"$5$abc", Method::SHA256, CryptSHA256::SALT_PREFIX, 32},
      {"$6$abc", Method::SHA512, CryptSHA512::SALT_PREFIX, 32},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Method::for_salt(Salt(c.setting)), c.method);
    // The first call returns a factory function and the second runs it, which gives scheme
    // ownership of a new object.
    auto scheme = c.method.provider_class()();
    EXPECT_EQ(scheme->method(), c.method);
    EXPECT_EQ(scheme->salt_prefix(), c.prefix);
    EXPECT_EQ(scheme->max_salt_length(), c.max_salt);
    EXPECT_EQ(Crypt::for_method(c.method)->salt_prefix(), c.prefix);
  }
  EXPECT_EQ(METHOD_DEFAULT, Method::SHA512);
  try {
    Method::for_salt(Salt("$3$abc"));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unrecognized salt type: 3");
  }
}

// Lower-case hex, high half first: byte 0xba gives "ba". The loop variable is unsigned because a
// negative char would index before kDigits.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The well-known digests of "abc"; two rounds on one context show that it starts afresh.
TEST(MethodTest, HashProviderDigests) {
  const struct {
    Method method;
    std::string abc;
  } kCases[] = {
      {Method::MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {Method::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Method::SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : kCases) {
    Digest digest = c.method.hash_provider();
    // Splitting "abc" into "a" and "bc" shows that updates join up; the second pass feeds it whole
    // and must give the same digest.
    digest.update("a");
    digest.update("bc");
    EXPECT_EQ(hex(digest.final()), c.abc);
    digest.update("abc");
    EXPECT_EQ(hex(digest.final()), c.abc);
  }
}

}  // namespace
}  // namespace mirt::crypt
