#include "common/ssl/ca_certs.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/base/ascii.h"
#include "common/base/write_all.h"
#include "common/logging/logger.h"
#include "common/system/lock.h"
#include "common/utils/errno_text.h"
#include "common/utils/unique_fd.h"

namespace mirt::ssl {
namespace {

auto& logger = mirt::logging::get_logger("mirt.ssl");

constexpr const char kBuiltinCaPem[] =
#include "common/ssl/builtin_ca.inc"
    ;

std::string errno_message(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + utils::strerror_text(errno);
}

std::string common_name(const Certificate& cert) {
  Value subject = x509_name_to_dict(cert.subject());
  auto cn = subject.find("CN");
  return cn != subject.end() && cn->is_string() ? cn->get<std::string>() : std::string();
}

}  // namespace

std::vector<Certificate> certs_from_pem(std::string_view pem) {
  static constexpr std::string_view kBegin = "BEGIN CERTIFICATE";
  static constexpr std::string_view kEnd = "END CERTIFICATE";
  std::vector<Certificate> certs;
  size_t pos = 0;
  while (true) {
    // The begin marker's words followed by one or more dashes.
    size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t inner = begin + kBegin.size();
    if (inner >= pem.size() || pem[inner] != '-') {
      pos = begin + 1;
      continue;
    }
    while (inner < pem.size() && pem[inner] == '-') ++inner;
    // The nearest end marker: one or more dashes followed by its words.
    size_t end = inner;
    size_t dashes = std::string_view::npos;
    while (true) {
      end = pem.find(kEnd, end);
      if (end == std::string_view::npos) break;
      if (end > inner && pem[end - 1] == '-') {
        dashes = end - 1;
        while (dashes > inner && pem[dashes - 1] == '-') --dashes;
        break;
      }
      ++end;
    }
    if (end == std::string_view::npos) break;
    std::string body(
        mirt::base::trim(pem.substr(inner, dashes - inner), mirt::base::kBlanksAndLineEnds));
    std::string block = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
    try {
      certs.push_back(Certificate::from_pem(block));
    } catch (const std::exception& err) {
      logger.error_exc("Failed to load cert %r: %s", block, err.what());
    }
    pos = end + kEnd.size();
  }
  return certs;
}

Certificate copy_certificate(const Certificate& cert) {
  // Both objects share one X509. The extra reference belongs to the new one, so that each can give
  // up its own.
  X509_up_ref(cert.get());
  return Certificate(cert.get());
}

const std::string& builtin_ca_pem() {
  static const std::string pem = kBuiltinCaPem;
  return pem;
}

Certificate builtin_ca_cert() { return Certificate::from_pem(builtin_ca_pem()); }

const std::string& builtin_ca_common_name() {
  // The built-in CA is parsed on the first call only, even if several threads make that call at
  // once.
  static const std::string name = common_name(builtin_ca_cert());
  return name;
}

bool is_builtin_ca(const Certificate& cert) {
  std::string name = common_name(cert);
  // Without the check for an empty name, a certificate lacking a common name could match a
  // built-in CA that lacks one too.
  return !name.empty() && name == builtin_ca_common_name();
}

std::vector<Certificate> read_ca_cert_file(const std::string& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error(errno_message("Failed to open", path));
  auto lock = system::lock_file(fd.get(), false, 5.0);
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_message("Failed to read", path));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return certs_from_pem(text);
}

void write_ca_cert_file(const std::string& path, const std::vector<Certificate>& certs) {
  std::vector<Value> subjects;
  std::string content;
  for (const auto& cert : certs) {
    Value subject = x509_name_to_dict(cert.subject());
    if (std::find(subjects.begin(), subjects.end(), subject) != subjects.end()) continue;
    subjects.push_back(std::move(subject));
    content += mirt::base::trim(as_pem(cert), mirt::base::kBlanksAndLineEnds);
    content += "\n";
  }
  std::filesystem::path file(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // Opened without truncating: the lock is taken first, then the file is emptied.
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw std::runtime_error(errno_message("Failed to open", path));
  auto lock = system::lock_file(fd.get(), true, 5.0);
  if (::ftruncate(fd.get(), 0) != 0)
    throw std::runtime_error(errno_message("Failed to truncate", path));
  if (!base::pwrite_all(fd.get(), content, 0)) {
    throw std::runtime_error(errno_message("Failed to write", path));
  }
}

MirtCaState ca_certs_state(const std::vector<Certificate>& certs, std::time_t now) {
  for (const auto& cert : certs) {
    // Passed over rather than decisive, so the built-in CA may stand ahead of the server's own CA
    // in the list.
    if (is_builtin_ca(cert)) continue;
    if (cert.not_after() <= now) {
      logger.notice("Expired certificate found: %r", x509_name_to_dict(cert.subject()).dump());
      return MirtCaState::EXPIRED;
    }
    return MirtCaState::AVAILABLE;
  }
  return MirtCaState::UNAVAILABLE;
}

}  // namespace mirt::ssl
