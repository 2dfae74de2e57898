#pragma once
// The boot configuration a client would get now, for template authors: rendered once and
// returned, with nothing written, no writer started and nothing stored on the service.

#include <optional>
#include <string>

#include "common/logging/logger.h"
#include "daemon/boot_service.h"

namespace mirt::daemon {

// What stands for a credential (host key, one-time password) in a preview: what log lines show
// for a secret.
inline constexpr const char* kPreviewCredentialMask = mirt::logging::SECRET_REPLACEMENT_STRING;

// The rendered boot configuration of host_id for its pending netboot product, or for
// `product_id` whatever its action request. The kernel line's credential (`otp` or `pckey`) is
// the mask, and the host's key and stored one-time password appear nowhere in the text. Throws
// what the update would fail with (a bad host id, a template that does not compile, no file
// name...), and a std::runtime_error with the update's log message where the update would end
// without a configuration (host not found, no pending product...).
std::string preview_boot_configuration(BootService& service, const std::string& host_id,
                                       const std::optional<std::string>& product_id = {});

// The `preview` command: the same through a service connection of its own, made with the
// daemon's settings and credentials (no running daemon needed; no messagebus).
std::string preview_command(const std::string& host_id,
                            const std::optional<std::string>& product_id);

}  // namespace mirt::daemon
