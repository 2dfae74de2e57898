#include "daemon/boot/template_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/logging/logger.h"
#include "common/sync/mutex.h"
#include "common/utils/errno_text.h"
#include "daemon/boot/constants.h"
#include "jinja/error.h"

namespace mirt::boot {
namespace {

auto& logger = mirt::logging::get_logger("mirt.daemon.templates");

// Compiled texts beyond this many are dropped all together (templates from config states
// could otherwise grow the store without end).
constexpr size_t kMaxCompiled = 256;

mirt::Mutex g_compiled_lock;
std::unordered_map<std::string, std::shared_ptr<const CompiledTemplate>> g_compiled
    GUARDED_BY(g_compiled_lock);

// Device and inode are part of the stamp so that a file renamed over the old one counts as changed
// even when its time and size agree.
struct FileStamp {
  timespec mtime{};
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileStamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size &&
           dev == o.dev && ino == o.ino;
  }
};

// Doubles as the existence test for candidates: a directory or an unreachable path gives nullopt,
// while a symbolic link is judged by its target.
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_mtim, st.st_size, st.st_dev, st.st_ino};
}

// The map key is the requested name; path is the file that served it, which is the default file
// for a name that fell back.
struct CacheEntry {
  std::string path;
  FileStamp stamp;
  std::string text;
  std::shared_ptr<const CompiledTemplate> compiled;
};

mirt::Mutex template_cache_lock;
std::map<std::string, CacheEntry, std::less<>> template_cache GUARDED_BY(template_cache_lock);

// A product template name is one file name below the template directories.
bool safe_name(std::string_view name) {
  // The empty name passes, so callers test for it separately. A NUL would end the path early at
  // c_str(), making the file opened differ from the name checked.
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// A syntax error is stored instead of thrown, which lets compile_cached keep failing texts too.
CompiledTemplate::CompiledTemplate(std::string_view text) {
  try {
    template_ = jinja::Template::compile(text);
  } catch (const jinja::TemplateSyntaxError& e) {
    error_ = e.message();
    error_line_ = e.line();
  }
}

const jinja::Template& CompiledTemplate::get() const {
  if (!template_) throw jinja::TemplateSyntaxError(error_, error_line_);
  return *template_;
}

std::shared_ptr<const CompiledTemplate> compile_cached(const std::string& text) {
  {
    mirt::MutexLock lock(g_compiled_lock);
    auto it = g_compiled.find(text);
    if (it != g_compiled.end()) return it->second;
  }
  // Compiled without the lock: renders of other texts need not wait for this one.
  auto compiled = std::make_shared<const CompiledTemplate>(text);
  mirt::MutexLock lock(g_compiled_lock);
  if (g_compiled.size() >= kMaxCompiled) g_compiled.clear();
  return g_compiled.try_emplace(text, std::move(compiled)).first->second;
}

GrubCfgTemplate read_grub_cfg_template(std::string_view pxe_config_template) {
  const std::string name(pxe_config_template);
  mirt::MutexLock lock(template_cache_lock);
  auto cached = template_cache.find(name);
  if (cached != template_cache.end()) {
    const CacheEntry& entry = cached->second;
    auto stamp = stamp_of(entry.path);
    if (stamp && *stamp == entry.stamp) {
      logger.info("Using cached grub config template file '%s'", entry.path);
      return {entry.path, entry.text, entry.compiled};
    }
  }
  const auto& paths = daemon::fixed_paths();
  std::string path;
  if (!safe_name(name)) {
    // A name from the service must not lead the read out of the template directories.
    logger.error("Invalid grub config template name %r, using default template", name);
  } else if (!name.empty()) {
    const std::string candidates[] = {paths.MIRT_PXE_DIR + "/" + name + "/grub.cfg",
                                      paths.LEGACY_PXE_CONFIG_DIR + "/" + name};
    for (const auto& candidate : candidates) {
      if (stamp_of(candidate)) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) {
      logger.error("Grub config template files %r not found, using default template",
                   candidates[0] + ", " + candidates[1]);
    }
  }
  if (path.empty()) path = paths.DEFAULT_PRODUCT_GRUB_CFG;
  auto stamp = stamp_of(path);
  if (!stamp) {
    logger.error("Grub config template %r not found", path);
    return {};
  }
  logger.info("Using grub config template file '%s'", path);
  auto read = read_template_file(path);
  if (!read) throw std::runtime_error("Failed to read grub config template '" + path + "'");
  std::string text = std::move(*read);
  // The stamp taken before the read: a change during the read makes the next lookup read again.
  CacheEntry entry{path, *stamp, text, compile_cached(text)};
  GrubCfgTemplate out{path, std::move(text), entry.compiled};
  template_cache.insert_or_assign(name, std::move(entry));
  return out;
}

std::string read_grub_cfg(std::string_view pxe_config_template) {
  return read_grub_cfg_template(pxe_config_template).text;
}

std::optional<std::string> read_template_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  std::string text;
  // The size is just a hint for the allocation; the loop reads to end of file even if the file
  // grows meanwhile.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Failed to read grub config template '" + path +
                               "': " + mirt::utils::errno_text(errno));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

void clear_template_caches() {
  {
    mirt::MutexLock lock(template_cache_lock);
    template_cache.clear();
  }
  mirt::MutexLock lock(g_compiled_lock);
  g_compiled.clear();
}

}  // namespace mirt::boot
