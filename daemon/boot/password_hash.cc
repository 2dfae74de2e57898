#include "daemon/boot/password_hash.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/exceptions/value_error.h"
#include "crypt/crypt.h"
#include "crypt/pbkdf2.h"

namespace mirt::daemon {

namespace {

constexpr int kGrubIterations = 10000;
constexpr size_t kGrubSaltBytes = 16;
constexpr size_t kGrubKeyBytes = 64;
// A SHA-512 hash is free of "." about one draw in 6.5, not one in 5: its last character carries
// two bits and is "." one time in four. 50 draws then all fail about one call in 4,000, which
// at depot scale fails boots every day; 100 make it about one in 16 million.
constexpr int kShadowAttempts = 100;
// "$6$" and 16 salt characters: the crypt package draws 32, the published scheme uses 16.
constexpr size_t kSha512SettingLength = 19;

std::string upper_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string grub_hash(std::string_view password) {
  std::string salt = crypt::random_bytes(kGrubSaltBytes);
  std::string key = crypt::pbkdf2_hmac_sha512(password, salt, kGrubIterations, kGrubKeyBytes);
  return "grub.pbkdf2.sha512." + std::to_string(kGrubIterations) + "." + upper_hex(salt) + "." +
         upper_hex(key);
}

std::string new_setting(crypt::Method method) {
  std::string setting = crypt::Crypt::generate_salt(method);
  if (method == crypt::Method::SHA512) setting.resize(kSha512SettingLength);
  return setting;
}

}  // namespace

std::string shadow_password_hash(std::string_view password,
                                 const std::function<std::string()>& make_setting) {
  // Hashes handed out must be free of "."; draw again until one is.
  for (int attempt = 0; attempt < kShadowAttempts; ++attempt) {
    std::string hashed = crypt::Crypt::encrypt(password, make_setting());
    if (hashed.find('.') == std::string::npos) return hashed;
  }
  throw std::runtime_error("Failed to generate password hash");
}

std::optional<std::string> shadow_hash_method_id(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') return std::nullopt;
  size_t end = text.find('$', 1);
  if (end == std::string_view::npos || end < 2 || end > 3) return std::nullopt;
  std::string_view id = text.substr(1, end - 1);
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  std::string_view rest = text.substr(end + 1);
  if (rest.size() < 3) return std::nullopt;
  if (rest.substr(1, rest.size() - 2).find('$') == std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string password_hash(std::string_view password, std::string_view method,
                          std::string_view format) {
  if (format == "grub") {
    if (method != "pbkdf2-sha512") {
      throw ValueError("For grub format only 'pbkdf2-sha512' method is supported");
    }
    return grub_hash(password);
  }
  if (format == "shadow") {
    if (method == "md5" || method == "sha512") {
      crypt::Method m = method == "md5" ? crypt::Method::MD5 : crypt::Method::SHA512;
      return shadow_password_hash(password, [m] { return new_setting(m); });
    }
    throw ValueError("For shadow format only 'md5' and 'sha512' methods are supported");
  }
  throw ValueError("Format must be either 'shadow' or 'grub'");
}

std::optional<std::string> state_password_hash(const Value& value, std::string_view method,
                                               std::string_view format) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (text.empty()) return std::nullopt;

  if (format == "grub" && text.starts_with("grub.")) return text;
  if (format == "shadow") {
    if (std::optional<std::string> id = shadow_hash_method_id(text)) {
      if ((*id == "1" && method == "md5") || (*id == "6" && method == "sha512")) return text;
      throw ValueError("Password is already hashed with method " + *id + ", but " +
                       std::string(method) + " is requested");
    }
  }
  return password_hash(text, method, format);
}

}  // namespace mirt::daemon
