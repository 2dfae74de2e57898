#pragma once
// Password hashes for boot configurations: crypt strings as in /etc/shadow and GRUB's PBKDF2.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.h"

namespace mirt::daemon {

// A value already hashed for /etc/shadow: "$", a method id of one or two characters, "$", and
// a remainder with a further "$" that is neither its first nor its last character.
inline constexpr std::string_view SHADOW_HASH_RE = R"(^\$([a-z0-9]{1,2})\$[\s\S]+\$[\s\S]+$)";

inline constexpr std::string_view DEFAULT_PASSWORD_HASH_METHOD = "sha512";
inline constexpr std::string_view DEFAULT_PASSWORD_HASH_FORMAT = "shadow";

// The method id of a pre-hashed shadow value (see SHADOW_HASH_RE), nullopt for any other text.
std::optional<std::string> shadow_hash_method_id(std::string_view text);

// Hashes a password: format "shadow" with method "sha512" or "md5" (crypt strings without a
// "."), format "grub" with method "pbkdf2-sha512". ValueError for an unsupported combination,
// std::runtime_error when no hash without "." came up.
std::string password_hash(std::string_view password,
                          std::string_view method = DEFAULT_PASSWORD_HASH_METHOD,
                          std::string_view format = DEFAULT_PASSWORD_HASH_FORMAT);

// The hash of a config or product property state's `value`: nullopt when it is null, empty or
// a boolean; the value itself when it is already hashed in the requested form; ValueError when
// it is a shadow hash of another method.
std::optional<std::string> state_password_hash(
    const Value& value, std::string_view method = DEFAULT_PASSWORD_HASH_METHOD,
    std::string_view format = DEFAULT_PASSWORD_HASH_FORMAT);

// The shadow hash of password with settings from make_setting, at most 100 of them; the salt
// source is a parameter so that the limit can be reached on purpose.
std::string shadow_password_hash(std::string_view password,
                                 const std::function<std::string()>& make_setting);

}  // namespace mirt::daemon
