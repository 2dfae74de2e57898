#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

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
// on time-out).
std::vector<std::string> reverse_lookup(const std::string& address, double timeout);

}  // namespace mirt::system
