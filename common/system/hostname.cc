/*
 * Works out the host's names from several sources and gives blocking reverse lookups a time limit.
 * The FQDN search takes the first source whose answer passes forceFqdn, so a source signals "no
 * answer" by throwing. Reverse lookups travel as shared jobs through a queue to one worker thread,
 * which fills in the result and wakes the waiting caller. The queue, the stop flag and the job
 * results are touched only under the resolver's mutex, while the lookup itself runs without it.
 */
#include "common/system/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/base/ascii.h"
#include "common/logging/logger.h"
#include "common/sync/mutex.h"
#include "common/system/network.h"
#include "common/types/force.h"
#include "common/utils/errno_text.h"
#include "common/utils/execute.h"
#include "common/utils/thread.h"

namespace mirt::system {
namespace {

auto& logger = mirt::logging::get_logger("mirt.system.hostname");

std::string local_hostname() {
  // Zero-filled and passed one byte short, so the name is terminated even if it was cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    throw std::runtime_error(mirt::utils::errno_text(errno));
  return name;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The resolver's canonical name of the local host name.
std::string resolver_fqdn() {
  const std::string name = local_hostname();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) throw std::runtime_error(::gai_strerror(rc));
  // Frees the list on the throw below too; the name is copied before that.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(result, ::freeaddrinfo);
  if (!result->ai_canonname) throw std::runtime_error("no canonical name for " + name);
  return lower(result->ai_canonname);
}

std::string hostname_command() {
  logger.debug("Trying to get FQDN by running hostname -f");
  mirt::utils::ExecuteOptions options;
  options.timeout = 0.1;
  auto result = mirt::utils::run_process({"hostname", "-f"}, options);
  const std::string out(mirt::base::trim(result.stdout_text, mirt::base::kBlanksAndLineEnds));
  logger.debug("hostname -f returned: %s (exit code %d)", out, result.returncode);
  if (result.returncode != 0) {
    throw std::runtime_error("exit code " + std::to_string(result.returncode));
  }
  return out;
}

}  // namespace

std::string get_fqdn(const FqdnSources& sources) {
  // forceFqdn is inside the try, so a name that resolves but is no FQDN also falls through to the
  // next source.
  try {
    return mirt::types::forceFqdn(sources.resolver_fqdn());
  } catch (const std::exception& err) {
    logger.debug("Failed to get FQDN from the resolver: %s", err.what());
  }
  try {
    return mirt::types::forceFqdn(sources.hostname_command());
  } catch (const std::exception& err) {
    logger.debug("Failed to get FQDN by running hostname -f: %s", err.what());
  }
  // The set is sorted, so the first valid name in that order wins; names without a dot, such as
  // "localhost", are passed over.
  for (const std::string& name : sources.hostnames()) {
    if (name.find('.') == std::string::npos) continue;
    try {
      return mirt::types::forceFqdn(name);
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("Failed to get FQDN");
}

namespace {
FqdnSources default_sources() {
  // get_hostnames() asks resolver_fqdn directly; were it to call get_fqdn(), this fall-back could
  // recurse without end.
  return FqdnSources{resolver_fqdn, hostname_command, [] { return get_hostnames(); }};
}
}  // namespace

std::string get_fqdn() { return get_fqdn(default_sources()); }

std::string get_domain() { return get_domain(default_sources()); }

std::string get_domain(const FqdnSources& sources) {
  const std::string fqdn = get_fqdn(sources);
  size_t dot = fqdn.find('.');
  // "web.example.org" gives "example.org".
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

std::vector<std::string> system_reverse_lookup(const std::string& address) {
  unsigned char bytes[16];
  int family = ::inet_pton(AF_INET, address.c_str(), bytes) == 1    ? AF_INET
               : ::inet_pton(AF_INET6, address.c_str(), bytes) == 1 ? AF_INET6
                                                                    : 0;
  if (family == 0) throw std::runtime_error("invalid address");
  hostent entry{};
  hostent* found = nullptr;
  // The strings in entry point into this buffer, so they are copied out before it goes.
  std::vector<char> buf(8192);
  int herr = 0;
  int rc = ::gethostbyaddr_r(bytes, family == AF_INET ? 4 : 16, family, &entry, buf.data(),
                             buf.size(), &found, &herr);
  // An address without a name can give rc 0 and a null result, so both are tested.
  if (rc != 0 || !found) throw std::runtime_error(::hstrerror(herr));
  std::vector<std::string> names{found->h_name};
  for (char** alias = found->h_aliases; alias && *alias; ++alias) names.push_back(*alias);
  return names;
}

ReverseResolver::ReverseResolver(Lookup lookup)
    : lookup_(std::move(lookup)),
      thread_("resolver", [this](std::stop_token stop) { run(std::move(stop)); }) {}

ReverseResolver::~ReverseResolver() {
  {
    // Set under the mutex, or the worker could test the flag, miss the notify and sleep for good.
    // The join comes after the release, since run() needs the mutex to leave.
    mirt::MutexLock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ReverseResolver::run(std::stop_token) {
  mirt::MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && queue_.empty()) cv_.wait(lock);
    // Tested before the queue is used, so jobs still queued at the stop are not run.
    if (stopping_) return;
    // This share keeps the job alive when its caller has timed out and gone.
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    // Other callers can queue jobs or time out during the lookup. Its outcome goes to locals,
    // because the job's result fields need the mutex.
    lock.unlock();
    std::vector<std::string> names;
    std::string error;
    try {
      names = lookup_(job->address);
    } catch (const std::exception& err) {
      error = err.what();
      // resolve() reads an empty error as success, so a failure must carry some text.
      if (error.empty()) error = "lookup failed";
    }
    lock.lock();
    job->names = std::move(names);
    job->error = std::move(error);
    job->done = true;
    // Callers and the worker share cv_, so notify_one could wake the wrong thread.
    cv_.notify_all();
  }
}

std::vector<std::string> ReverseResolver::resolve(const std::string& address, double timeout) {
  auto job = std::make_shared<Job>();
  job->address = address;
  // Taken before queueing, so time spent behind other lookups counts; a negative timeout acts as
  // 0.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::max(timeout, 0.0)));
  mirt::MutexLock lock(mutex_);
  queue_.push_back(job);
  cv_.notify_all();
  while (!job->done) {
    // The job may finish between the time-out and retaking the mutex, so done is tested again. If
    // the worker already took the job, the erase finds nothing and the late answer is dropped.
    if (!cv_.wait_until(lock, deadline) && !job->done) {
      // Not started yet: nobody needs it any more.
      std::erase(queue_, job);
      std::ostringstream seconds;
      seconds << timeout;
      throw std::runtime_error("DNS lookup for " + address + " timed out after " + seconds.str() +
                               " seconds");
    }
  }
  if (!job->error.empty()) throw std::runtime_error(job->error);
  return job->names;
}

std::vector<std::string> reverse_lookup(const std::string& address, double timeout) {
  // Created, with its thread, on the first call.
  static ReverseResolver resolver;
  return resolver.resolve(address, timeout);
}

std::set<std::string> get_hostnames() {
  std::set<std::string> names{"localhost", "ip6-loopback", "ip6-localhost"};
  try {
    names.insert(mirt::types::forceFqdn(resolver_fqdn()));
  } catch (const std::exception& err) {
    logger.info("Failed to get fqdn: %s", err.what());
  }
  for (const auto& iface : get_network_info(false).interfaces) {
    try {
      auto found = reverse_lookup(iface.address, 0.1);
      // A front name equal to the address is no real name, so that whole answer is skipped.
      if (!found.empty() && found.front() != iface.address) {
        names.insert(found.begin(), found.end());
      }
    } catch (const std::exception& err) {
      logger.info("No hostname for %s: %s", iface.address, err.what());
    }
  }
  return names;
}

}  // namespace mirt::system
