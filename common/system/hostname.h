#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "common/utils/thread.h"

namespace mirt::system {

// The host's fully qualified name: the resolver's canonical name of the local host name, else
// "hostname -f", else a dotted name of get_hostnames(); each checked as an FQDN. Fails with
// std::runtime_error "Failed to get FQDN" when none of them gives one.
std::string get_fqdn();

// get_fqdn() without its first label.
std::string get_domain();

// "localhost", "ip6-loopback", "ip6-localhost", the FQDN and the reverse names of the
// interface addresses (each lookup waited for at most 0.1 s).
std::set<std::string> get_hostnames();

// The lookups behind get_fqdn, replaceable for tests of the fall-back order.
struct FqdnSources {
  std::function<std::string()> resolver_fqdn;     // throws when the resolver has none
  std::function<std::string()> hostname_command;  // "hostname -f"; throws on failure
  std::function<std::set<std::string>()> hostnames;
};
std::string get_fqdn(const FqdnSources& sources);
std::string get_domain(const FqdnSources& sources);

// Reverse lookup of one address, waited for at most `timeout` seconds: the name and its aliases.
// Fails with std::runtime_error ("DNS lookup for {address} timed out after {timeout} seconds"
// on time-out). Runs on the process-wide ReverseResolver.
std::vector<std::string> reverse_lookup(const std::string& address, double timeout);

// The system's reverse lookup of an address, without a time limit; throws std::runtime_error.
std::vector<std::string> system_reverse_lookup(const std::string& address);

// Runs reverse lookups one at a time on a thread of its own, since the system's lookup has no
// time limit: a caller waits for its answer at most its own limit and leaves a late lookup to
// finish there. Any thread may call resolve(); the destructor waits for a lookup under way.
class ReverseResolver {
 public:
  using Lookup = std::function<std::vector<std::string>(const std::string& address)>;

  explicit ReverseResolver(Lookup lookup = system_reverse_lookup);
  ~ReverseResolver();
  ReverseResolver(const ReverseResolver&) = delete;
  ReverseResolver& operator=(const ReverseResolver&) = delete;

  std::vector<std::string> resolve(const std::string& address, double timeout) EXCLUDES(mutex_);

 private:
  struct Job {
    std::string address;
    bool done = false;
    std::vector<std::string> names;
    std::string error;
  };
  void run(std::stop_token stop) EXCLUDES(mutex_);

  const Lookup lookup_;
  mirt::Mutex mutex_;
  mirt::CondVar cv_;  // a job was queued or done, or the resolver stops
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(mutex_);
  // A job's fields after `address` are guarded by mutex_ too.
  bool stopping_ GUARDED_BY(mutex_) = false;
  mirt::Thread thread_;  // last: it starts once the members above exist
};

}  // namespace mirt::system
