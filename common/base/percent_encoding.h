#pragma once
// Percent-encoding of URL paths, both ways.

#include <string>
#include <string_view>

namespace mirt::base {

// The unreserved characters of a URL: what a query value may carry as it is.
inline constexpr std::string_view kUrlUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// What a URL path may carry as it is: unreserved characters and "/".
inline constexpr std::string_view kUrlPathUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";

// "%20" -> " "; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Every byte not in `kept` becomes "%XX" (upper-case hex digits).
std::string percent_encode(std::string_view text, std::string_view kept = kUrlPathUnreserved);

}  // namespace mirt::base
