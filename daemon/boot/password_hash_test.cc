#include "daemon/boot/password_hash.h"

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/exceptions/value_error.h"
#include "crypt/pbkdf2.h"

extern char** environ;

namespace mirt::daemon {
namespace {

// libxcrypt reads our hashes back. Loaded at run time, so that the test binary needs no link
// option of its own for it.
std::string libxcrypt(const std::string& password, const std::string& setting) {
  using CryptR = char* (*)(const char*, const char*, crypt_data*);
  static CryptR crypt_r_fn = [] {
    void* lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<CryptR>(dlsym(lib, "crypt_r")) : nullptr;
  }();
  if (crypt_r_fn == nullptr) return "(libcrypt.so.1 not loadable)";
  crypt_data data{};
  const char* out = crypt_r_fn(password.c_str(), setting.c_str(), &data);
  return out ? out : "";
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string upper_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const std::regex kGrubShape(R"(^grub\.pbkdf2\.sha512\.10000\.([0-9A-F]+)\.([0-9A-F]{128})$)");

// Checks a GRUB hash by deriving its key again from the printed salt with OpenSSL.
void expect_grub_hash_of(const std::string& hashed, const std::string& password) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hashed, m, kGrubShape)) << hashed;
  std::string salt = unhex(m[1]);
  unsigned char key[64];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), 10000, EVP_sha512(), sizeof key, key),
            1);
  EXPECT_EQ(m[2], upper_hex(std::string(reinterpret_cast<char*>(key), sizeof key))) << hashed;
}

const std::vector<std::string> kPasswords = {"", "linux123", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93",
                                             "with,comma and $dollar$", "a.b"};

TEST(PasswordHashTest, ShadowHashes) {
  const struct {
    std::string method;
    std::string prefix;
    size_t salt_chars;
    size_t hash_chars;
  } kCases[] = {
      {"sha512", "$6$", 16, 86},
      {"md5", "$1$", 8, 22},
  };
  for (const auto& c : kCases) {
    std::set<std::string> seen;
    for (const std::string& password : kPasswords) {
      // Several rounds each, so that the "." rejection is exercised many times.
      for (int i = 0; i < 8; ++i) {
        std::string hashed = password_hash(password, c.method, "shadow");
        SCOPED_TRACE(hashed);
        EXPECT_EQ(hashed.find('.'), std::string::npos);
        ASSERT_EQ(hashed.size(), c.prefix.size() + c.salt_chars + 1 + c.hash_chars);
        EXPECT_EQ(hashed.substr(0, c.prefix.size()), c.prefix);
        EXPECT_EQ(hashed[c.prefix.size() + c.salt_chars], '$');
        // libxcrypt reads it back to the same string: a standard hash with a 16-byte salt.
        EXPECT_EQ(libxcrypt(password, hashed), hashed);
        seen.insert(hashed.substr(0, c.prefix.size() + c.salt_chars));
      }
    }
    EXPECT_EQ(seen.size(), kPasswords.size() * 8) << "salts repeat";
  }
  EXPECT_EQ(password_hash("linux123").substr(0, 3), "$6$");
}

// Settings whose hash always carries a "." (in the salt) use up every attempt.
TEST(PasswordHashTest, GivesUpAfterAHundredHashesWithDot) {
  for (std::string setting : {"$6$................", "$1$........"}) {
    int calls = 0;
    try {
      shadow_password_hash("secret", [&] {
        ++calls;
        return setting;
      });
      ADD_FAILURE() << setting;
    } catch (const ValueError&) {
      ADD_FAILURE() << "a value error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to generate password hash");
    }
    EXPECT_EQ(calls, 100);
  }
  // A hash without "." ends the search at once.
  int calls = 0;
  std::string hashed = shadow_password_hash("secret", [&] {
    return ++calls < 3 ? std::string("$1$........") : std::string("$1$abcdefgh");
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(hashed, libxcrypt("secret", "$1$abcdefgh"));
}

TEST(PasswordHashTest, GrubHashes) {
  std::set<std::string> salts;
  for (const std::string& password : kPasswords) {
    std::string hashed = password_hash(password, "pbkdf2-sha512", "grub");
    expect_grub_hash_of(hashed, password);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(hashed, m, kGrubShape));
    EXPECT_EQ(m[1].length(), 32) << hashed;
    salts.insert(m[1]);
  }
  EXPECT_EQ(salts.size(), kPasswords.size());
}

// Runs a program found through PATH, feeding `input` on stdin; returns its stdout.
std::string run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return {};
  }
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return output;
}

// GRUB's own tool writes the same shape (it draws a longer salt), and our PBKDF2 derives its
// key from its salt.
TEST(PasswordHashTest, GrubToolAgrees) {
  const std::string password = "p\xc3\xa4ssw\xc3\xb6rd";
  std::string output = run_with_input({"grub-mkpasswd-pbkdf2", "--iteration-count=10000"},
                                      password + "\n" + password + "\n");
  std::smatch m;
  const std::regex line(R"((grub\.pbkdf2\.sha512\.\S+))");
  ASSERT_TRUE(std::regex_search(output, m, line)) << output;
  std::string theirs = m[1];
  expect_grub_hash_of(theirs, password);

  std::string ours = password_hash(password, "pbkdf2-sha512", "grub");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(theirs, a, kGrubShape));
  ASSERT_TRUE(std::regex_match(ours, b, kGrubShape));
  EXPECT_EQ(a[2].length(), b[2].length());

  std::string salt = unhex(a[1]);
  EXPECT_EQ(upper_hex(crypt::pbkdf2_hmac_sha512(password, salt, 10000, 64)), a[2]);
}

TEST(PasswordHashTest, UnsupportedCombinations) {
  const struct {
    std::string method;
    std::string format;
    std::string message;
  } kCases[] = {
      {"sha512", "grub", "For grub format only 'pbkdf2-sha512' method is supported"},
      {"md5", "grub", "For grub format only 'pbkdf2-sha512' method is supported"},
      {"pbkdf2-sha512", "shadow",
       "For shadow format only 'md5' and 'sha512' methods are supported"},
      {"sha256", "shadow", "For shadow format only 'md5' and 'sha512' methods are supported"},
      {"SHA512", "shadow", "For shadow format only 'md5' and 'sha512' methods are supported"},
      {"sha512", "crypt", "Format must be either 'shadow' or 'grub'"},
      {"pbkdf2-sha512", "", "Format must be either 'shadow' or 'grub'"},
  };
  for (const auto& c : kCases) {
    try {
      password_hash("secret", c.method, c.format);
      ADD_FAILURE() << c.method << "/" << c.format;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    password_hash("secret", DEFAULT_PASSWORD_HASH_METHOD, "grub");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "For grub format only 'pbkdf2-sha512' method is supported");
  }
}

enum class Outcome { kUnchanged, kHashed, kAbsent, kError };

TEST(PasswordHashTest, StateValues) {
  const struct {
    Value value;
    std::string method;
    std::string format;
    Outcome outcome;
    std::string message;
  } kCases[] = {
      {"$6$abc$def", "sha512", "shadow", Outcome::kUnchanged, ""},
      {"$6$abc$def", "md5", "shadow", Outcome::kError,
       "Password is already hashed with method 6, but md5 is requested"},
      {"$1$abc$def", "md5", "shadow", Outcome::kUnchanged, ""},
      {"$1$abc$def", "sha512", "shadow", Outcome::kError,
       "Password is already hashed with method 1, but sha512 is requested"},
      {"$2b$x$y", "sha512", "shadow", Outcome::kError,
       "Password is already hashed with method 2b, but sha512 is requested"},
      {"$5$rounds=1000$abc$def", "sha512", "shadow", Outcome::kError,
       "Password is already hashed with method 5, but sha512 is requested"},
      {"$6$x$$", "sha512", "shadow", Outcome::kUnchanged, ""},
      // Not pre-hashed: a single "$" after the id, a "$" first or last, a long or upper-case id.
      {"$6$abc", "sha512", "shadow", Outcome::kHashed, ""},
      {"$6$$abc", "sha512", "shadow", Outcome::kHashed, ""},
      {"$6$abc$", "md5", "shadow", Outcome::kHashed, ""},
      {"$abc$x$y", "sha512", "shadow", Outcome::kHashed, ""},
      {"$A$x$y", "md5", "shadow", Outcome::kHashed, ""},
      {"$$x$y", "sha512", "shadow", Outcome::kHashed, ""},
      // A shadow hash is only passed through for the shadow format.
      {"$6$abc$def", "pbkdf2-sha512", "grub", Outcome::kHashed, ""},
      {"grub.anything", "pbkdf2-sha512", "grub", Outcome::kUnchanged, ""},
      {"grub.anything", "sha512", "grub", Outcome::kUnchanged, ""},
      {"grub.anything", "sha512", "shadow", Outcome::kHashed, ""},
      {"linux123", "sha512", "grub", Outcome::kError,
       "For grub format only 'pbkdf2-sha512' method is supported"},
      {"$6$abc$def", "sha512", "other", Outcome::kError,
       "Format must be either 'shadow' or 'grub'"},
      // Values of several texts arrive joined with ",".
      {"a,True", "sha512", "shadow", Outcome::kHashed, ""},
      {"linux123", "md5", "shadow", Outcome::kHashed, ""},
      {nullptr, "sha512", "shadow", Outcome::kAbsent, ""},
      {"", "sha512", "shadow", Outcome::kAbsent, ""},
      {true, "sha512", "shadow", Outcome::kAbsent, ""},
      {false, "pbkdf2-sha512", "grub", Outcome::kAbsent, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump() + " " + c.method + " " + c.format);
    switch (c.outcome) {
      case Outcome::kUnchanged:
        EXPECT_EQ(state_password_hash(c.value, c.method, c.format), c.value.get<std::string>());
        break;
      case Outcome::kAbsent:
        EXPECT_EQ(state_password_hash(c.value, c.method, c.format), std::nullopt);
        break;
      case Outcome::kError:
        try {
          state_password_hash(c.value, c.method, c.format);
          ADD_FAILURE();
        } catch (const ValueError& e) {
          EXPECT_EQ(std::string(e.what()), c.message);
        }
        break;
      case Outcome::kHashed: {
        std::string password = c.value.get<std::string>();
        std::optional<std::string> hashed = state_password_hash(c.value, c.method, c.format);
        ASSERT_TRUE(hashed.has_value());
        if (c.format == "grub") {
          expect_grub_hash_of(*hashed, password);
        } else {
          EXPECT_EQ(hashed->substr(0, 3), c.method == "md5" ? "$1$" : "$6$");
          EXPECT_EQ(libxcrypt(password, *hashed), *hashed);
        }
        break;
      }
    }
  }
  EXPECT_EQ(state_password_hash(Value("$6$abc$def")), "$6$abc$def");
}

// The hand-written matcher and the published pattern agree.
TEST(PasswordHashTest, ShadowHashPattern) {
  const std::regex pattern{std::string(SHADOW_HASH_RE)};
  const std::string kTexts[] = {
      "$6$abc$def", "$1$a$b", "$2b$x$y",  "$6$x$$",   "$6$$$",    "$6$$abc",
      "$6$abc$",    "$6$abc", "$abc$x$y", "$A$x$y",   "$$x$y",    "6$abc$def",
      "",           "$",      "$6$",      "$6$a$b$c", "$6$a\n$b", "$y$j9T$F5Jx5fExrKuJp",
      "$-$a$b"};
  for (const std::string& text : kTexts) {
    std::smatch m;
    bool matches = std::regex_search(text, m, pattern);
    std::optional<std::string> id = shadow_hash_method_id(text);
    EXPECT_EQ(id.has_value(), matches) << text;
    if (matches && id) {
      EXPECT_EQ(*id, m[1].str()) << text;
    }
  }
}

}  // namespace
}  // namespace mirt::daemon
