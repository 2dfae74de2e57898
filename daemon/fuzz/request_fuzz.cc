// Fuzzes the control socket's request handling down to the boot configuration manager: word
// splitting, command dispatch, and `update`/`remove` through a real BootConfigManager whose
// service answers from the input (host, UUID, MAC, product template, host identifiers), its
// writers writing under a private root. Aborts when an answer is not one the protocol allows,
// or when a file appears anywhere but in PXE_CONFIG_DIR or outlives the host's removal.
//
// Input: the request, then optionally fields separated by 0x1F: system UUID, hardware address,
// product template, host identifiers (separated by ","). A missing field keeps a valid default.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/config.h"
#include "common/types/text.h"
#include "daemon/boot/constants.h"
#include "daemon/boot_config_manager.h"
#include "daemon/request.h"
#include "daemon/writer_list.h"

namespace {

namespace fs = std::filesystem;
using mirt::Value;

struct Fields {
  std::string uuid = "4c4c4544-0042-3510-8052-b4c04f4e3032";
  std::string mac = "00:11:22:aa:bb:cc";
  std::string product_template =
      "menuentry 'x' {\n  linux /k {{ mirt_linux_bootimage.cmdline() }}\n}";
  std::vector<std::string> identifiers;  // empty: no state
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = text.find(separator)) != std::string_view::npos;) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// The service's answers are decoded JSON or MessagePack, whose decoders refuse invalid UTF-8:
// the fields are made valid text the same way.
std::string as_text(std::string_view bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t n = 1;
    while (n <= 4 && i + n <= bytes.size() && !mirt::types::is_valid_utf8(bytes.substr(i, n))) ++n;
    if (n <= 4 && i + n <= bytes.size()) {
      text.append(bytes.substr(i, n));
      i += n - 1;
    } else {
      text += '?';
    }
  }
  return text;
}

// What the configuration service answers for the host the request names.
Value answer(const Fields& fields, std::string_view method, const Value& params) {
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (method == "host_getObjects") {
    return Value::array({{{"type", "MirtClient"},
                          {"id", text("id")},
                          {"mirtHostKey", "0123456789abcdef0123456789abcdef"},
                          {"systemUUID", fields.uuid},
                          {"hardwareAddress", fields.mac}}});
  }
  if (method == "productOnClient_getObjects") {
    return Value::array({{{"type", "ProductOnClient"},
                          {"productId", "fuzz-netboot"},
                          {"productType", "NetbootProduct"},
                          {"clientId", text("clientId")},
                          {"actionRequest", "setup"}}});
  }
  if (method == "productOnDepot_getObjects") {
    return Value::array({{{"type", "ProductOnDepot"},
                          {"productId", "fuzz-netboot"},
                          {"productType", "NetbootProduct"},
                          {"productVersion", "1.0"},
                          {"packageVersion", "1"},
                          {"depotId", "depot.fuzz.test"}}});
  }
  if (method == "product_getObjects") {
    return Value::array({{{"type", "NetbootProduct"},
                          {"id", "fuzz-netboot"},
                          {"productVersion", "1.0"},
                          {"packageVersion", "1"},
                          {"pxeConfigTemplate", fields.product_template}}});
  }
  if (method == "configState_getValues" && params.is_object() && params.contains("object_ids") &&
      params["object_ids"].is_array() && !params["object_ids"].empty() &&
      params["object_ids"][0].is_string()) {
    Value states = Value::object();
    if (!fields.identifiers.empty()) states["netboot.host_identifiers"] = fields.identifiers;
    return {{params["object_ids"][0].get<std::string>(), states}};
  }
  return Value::object();
}

// The private root, made once and removed at exit: host configuration, the top-level template,
// the TFTP tree.
struct PrivateRoot {
  PrivateRoot();
  ~PrivateRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

PrivateRoot::PrivateRoot() {
  char pattern[] = "/tmp/mirt-fuzz-root-XXXXXX";
  path = ::mkdtemp(pattern);
  const std::string& root = path;
  ::setenv("MIRT_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/etc/mirt");
  std::ofstream(root + "/etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
  fs::create_directories(root + "/usr/share/mirtpxeconfd");
  std::ofstream(root + "/etc/mirt/mirt.conf")
      << "[host]\nid = \"depot.fuzz.test\"\nkey = \"00112233445566778899aabbccddeeff\"\n";
  std::ofstream(root + "/usr/share/mirtpxeconfd/grub.cfg")
      << "{% if product %}# {{ host.id }}\n{{ product.grub_cfg() }}{% endif %}\n";
  mirt::daemon::reload_fixed_paths();
  fs::create_directories(mirt::daemon::fixed_paths().PXE_CONFIG_DIR);
}

// Every regular file below the root, but those it was made with.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path();
    if (path.ends_with("/etc/mirt/mirt.conf") || path.ends_with("/etc/os-release") ||
        path.ends_with("/mirtpxeconfd/grub.cfg")) {
      continue;
    }
    found.push_back(path);
  }
  return found;
}

class ManagerTarget : public mirt::daemon::CommandTarget {
 public:
  explicit ManagerTarget(const Fields& fields)
      : service_(std::make_shared<mirt::daemon::FunctionBootService>(
            [&fields](std::string_view method, const Value& params) {
              return answer(fields, method, params);
            })),
        manager_(
            writers_, [this] { return service_; }, mirt::daemon::BootConfigManager::Options{}) {}
  void stop() override {}
  std::string status() override { return "status"; }
  std::string status_json() override { return "status"; }
  std::string metrics() override { return "status"; }
  std::string update_boot_configuration(const std::string& host_id) override {
    return manager_.update_boot_configuration(host_id);
  }
  std::string remove_boot_configuration(const std::string& host_id) override {
    return manager_.remove_boot_configuration(host_id);
  }
  mirt::daemon::WriterList& writers() { return writers_; }

 private:
  mirt::daemon::WriterList writers_;
  std::shared_ptr<mirt::daemon::BootService> service_;
  mirt::daemon::BootConfigManager manager_;
};

bool quiet_logging() {
  mirt::logging::LoggingConfig config;
  config.stderr_level = 0;  // nothing to standard error
  mirt::logging::logging_config(config);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = quiet_logging();
  static const PrivateRoot private_root;
  const std::string& root = private_root.path;
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = split(input, '\x1f');
  std::string_view raw = parts[0].substr(0, mirt::daemon::kMaxRequestBytes);
  Fields fields;
  if (parts.size() > 1) fields.uuid = as_text(parts[1]);
  if (parts.size() > 2) fields.mac = as_text(parts[2]);
  if (parts.size() > 3) fields.product_template = as_text(parts[3]);
  if (parts.size() > 4) {
    for (auto identifier : split(parts[4], ',')) fields.identifiers.push_back(as_text(identifier));
  }

  const std::string pxe_dir = mirt::daemon::fixed_paths().PXE_CONFIG_DIR;
  {
    ManagerTarget target(fields);
    std::string answer = mirt::daemon::process_request(raw, target);
    bool allowed = answer == "status" || answer == "mirtpxeconfd is going down" ||
                   answer == "Boot configuration updated" ||
                   answer == "Boot configuration removed" || answer.rfind("(ERROR): ", 0) == 0;
    if (!allowed || !mirt::types::is_valid_utf8(answer)) std::abort();
    // A writer's files lie in PXE_CONFIG_DIR itself, and nothing else is written.
    std::vector<std::string> expected;
    for (const auto& writer : target.writers().snapshot()) {
      for (const auto& file : writer->files()) {
        if (fs::path(file).parent_path() != pxe_dir) std::abort();
        expected.push_back(file);
      }
    }
    for (const auto& file : files_below(root)) {
      if (std::find(expected.begin(), expected.end(), file) == expected.end()) std::abort();
    }
    // Removing the host's writers takes their files with them.
    for (const auto& writer : target.writers().snapshot()) {
      target.remove_boot_configuration(writer->host_id());
    }
    if (!files_below(root).empty()) std::abort();
  }

  // Quoting and splitting are inverses.
  if (auto words = mirt::daemon::shell_split(raw)) {
    std::string joined;
    for (const auto& word : *words) joined += mirt::daemon::shell_quote(word) + " ";
    if (mirt::daemon::shell_split(joined) != words) std::abort();
  }
  return 0;
}
