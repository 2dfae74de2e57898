/*
 * Renders a host's boot configuration for display, with credentials masked twice: placeholders go
 * in as kernel parameters before rendering, and the finished text is then searched for the real
 * values.
 */
#include "daemon/preview.h"

#include <stdexcept>

#include "common/logging/logger.h"
#include "common/types/force.h"
#include "daemon/boot/template_context.h"
#include "daemon/boot_config_manager.h"
#include "daemon/service_connection.h"

namespace mirt::daemon {
namespace {

void mask_all(std::string& text, const std::string& secret) {
  // An empty string is found at every position, so without this check the loop would insert masks
  // endlessly.
  if (secret.empty()) return;
  const std::string mask = kPreviewCredentialMask;
  // Continues after the inserted mask, so a secret that occurs within the mask can't be replaced
  // again and again.
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += mask.size()) {
    text.replace(at, secret.size(), mask);
  }
}

}  // namespace

std::string preview_boot_configuration(BootService& service, const std::string& requested_id,
                                       const std::optional<std::string>& product_id) {
  std::string host_id = mirt::types::forceHostId(requested_id);
  ClientBootConfig config =
      BootConfigManager::gather_client_boot_config(service, host_id, product_id);
  // Without a context, `skipped` holds the reason.
  if (!config.context) throw std::runtime_error(config.skipped);

  // A template may show host attributes too: the stored credentials are masked wherever they
  // land, and kept out of log lines.
  const auto& host = config.context->host();
  std::string stored_otp = host.get_text("oneTimePassword");
  for (const auto& secret : {config.host_key, stored_otp}) {
    if (!secret.empty()) mirt::logging::secret_filter().add_secrets({secret});
  }
  // A reference, so the entries set below reach the renderer. The one-time password takes
  // precedence over the host key.
  auto& params = config.context->mirt_linux_bootimage().additional_cmdline_params();
  if (config.use_one_time_password) {
    params["otp"] = kPreviewCredentialMask;
  } else if (!config.host_key.empty()) {
    params["pckey"] = kPreviewCredentialMask;
  }
  std::string text = boot::render_grub_cfg(*config.context);
  mask_all(text, config.host_key);
  mask_all(text, stored_otp);
  return text;
}

std::string preview_command(const std::string& host_id,
                            const std::optional<std::string>& product_id) {
  // A default-constructed options object is used, and the connection is closed once the text is
  // ready.
  auto client = create_service_connection(ServiceConnectionOptions{});
  ClientBootService service(client);
  std::string text = preview_boot_configuration(service, host_id, product_id);
  client->disconnect();
  return text;
}

}  // namespace mirt::daemon
