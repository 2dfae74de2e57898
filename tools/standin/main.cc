// mirtconfd-standin: the stand-in configuration service for tests, the demo and benchmarks.
// A small parser of our own: the usage error must be exit status 2 with nothing listening,
// and the options are few.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "tools/standin/bus.h"
#include "tools/standin/certs.h"
#include "tools/standin/dav.h"
#include "tools/standin/router.h"
#include "tools/standin/server.h"
#include "tools/standin/service.h"
#include "tools/standin/store.h"
#include "tools/standin/upgrade.h"

namespace {

using mirt::Value;
using namespace mirt::standin;

constexpr const char* kUsage =
    "usage: mirtconfd-standin --data FIXTURE.json [--listen ADDRESS:PORT] --state-dir DIR\n"
    "                         [--server-version V] [--cert FILE [--key FILE]]\n"
    "                         [--require-client-cert CA.pem] [--threads N]\n"
    "                         [--read-timeout SECONDS] [--dav-root DIR]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string data;
  std::string listen = "127.0.0.1:0";
  std::string state_dir;
  std::string server_version{kDefaultServerVersion};
  std::string cert, key, client_ca;
  int threads = 4;
  double read_timeout = 15.0;
  std::string dav_root;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string value;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError("option " + arg + " needs a value");
    }
    if (arg == "--data") {
      o.data = value;
    } else if (arg == "--listen") {
      o.listen = value;
    } else if (arg == "--state-dir") {
      o.state_dir = value;
    } else if (arg == "--server-version") {
      o.server_version = value;
    } else if (arg == "--cert") {
      o.cert = value;
    } else if (arg == "--key") {
      o.key = value;
    } else if (arg == "--dav-root") {
      o.dav_root = value;
    } else if (arg == "--require-client-cert") {
      o.client_ca = value;
    } else if (arg == "--threads" || arg == "--read-timeout") {
      size_t end = 0;
      double number = 0;
      try {
        number = std::stod(value, &end);
      } catch (const std::exception&) {
      }
      if (end != value.size() || number <= 0 || (arg == "--threads" && number > 256)) {
        throw UsageError("invalid value for " + arg + ": '" + value + "'");
      }
      if (arg == "--threads") {
        o.threads = static_cast<int>(number);
      } else {
        o.read_timeout = number;
      }
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.data.empty()) throw UsageError("--data is required");
  if (o.state_dir.empty() && o.cert.empty()) throw UsageError("--state-dir is required");
  if (!o.key.empty() && o.cert.empty()) throw UsageError("--key needs --cert");
  if (!o.dav_root.empty() && !std::filesystem::is_directory(o.dav_root)) {
    throw UsageError("--dav-root '" + o.dav_root + "' is no directory");
  }
  if (!o.server_version.empty()) {
    try {
      ServerVersion check(o.server_version);
    } catch (const std::exception&) {
      throw UsageError("invalid --server-version '" + o.server_version + "'");
    }
  }
  return o;
}

// "HOST:PORT", "[V6]:PORT" or "PORT" (loopback).
std::pair<std::string, uint16_t> split_listen(const std::string& listen) {
  std::string host = "127.0.0.1", port = listen;
  if (size_t colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  size_t end = 0;
  int number = -1;
  try {
    number = std::stoi(port, &end);
  } catch (const std::exception&) {
  }
  if (host.empty() || end != port.size() || number < 0 || number > 65535) {
    throw UsageError("invalid --listen '" + listen + "'");
  }
  return {host, static_cast<uint16_t>(number)};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> fixture_users(const Value& fixture) {
  std::map<std::string, std::string> users;
  auto it = fixture.find("users");
  if (it == fixture.end()) return users;
  if (!it->is_array()) throw std::invalid_argument("'users' is not a list");
  for (const Value& user : *it) {
    if (!user.is_object() || !user.value("username", Value()).is_string() ||
        !user.value("password", Value()).is_string()) {
      throw std::invalid_argument("invalid user " + user.dump() +
                                  ": needs 'username' and 'password'");
    }
    users[user["username"].get<std::string>()] = user["password"].get<std::string>();
  }
  return users;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::pair<std::string, uint16_t> listen;
  Store store;
  RouterOptions router_options;
  ServerOptions server_options;
  try {
    options = parse(argc, argv);
    listen = split_listen(options.listen);
    Value fixture;
    try {
      fixture = Value::parse(read_file(options.data));
    } catch (const Value::exception& e) {
      throw std::invalid_argument(std::string("not JSON: ") + e.what());
    }
    try {
      store.load_fixture(fixture);
      router_options.users = fixture_users(fixture);
    } catch (const std::exception& e) {
      throw std::invalid_argument(e.what());
    }
  } catch (const UsageError& e) {
    std::cerr << "mirtconfd-standin: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "mirtconfd-standin: invalid fixture '" << options.data << "': " << e.what()
              << "\n";
    return 2;
  }
  try {
    std::string ca_file;
    if (options.cert.empty()) {
      TlsFiles files = ensure_certificates(options.state_dir);
      server_options.cert_file = files.cert_file;
      server_options.key_file = files.key_file;
      ca_file = files.ca_file;
    } else {
      server_options.cert_file = options.cert;
      server_options.key_file = options.key.empty() ? options.cert : options.key;
      std::filesystem::path own_ca = std::filesystem::path(options.state_dir) / "ca.pem";
      ca_file = !options.state_dir.empty() && std::filesystem::exists(own_ca) ? own_ca.string()
                                                                              : options.cert;
    }
    router_options.ca_pem = read_file(ca_file);
    router_options.server_version = options.server_version;
    server_options.address = listen.first;
    server_options.port = listen.second;
    server_options.threads = options.threads;
    server_options.client_ca_file = options.client_ca;
    server_options.read_timeout =
        std::chrono::milliseconds(static_cast<int64_t>(options.read_timeout * 1000));

    Service service(std::move(store));
    Router router(service, std::move(router_options));
    Bus bus(service);  // outlives the server, whose connections refer to it
    router.add_admin_handler([&bus](const HttpRequest& request) { return bus.admin(request); });
    std::optional<DavArea> dav;
    if (!options.dav_root.empty()) {
      dav.emplace("/depot/", options.dav_root);
      router.add_prefix_handler("/depot/", [&dav](const HttpRequest& request, const std::string&) {
        return dav->handle(request);
      });
      router.add_body_file_chooser(
          "/depot/", [&dav](const HttpRequest& head) { return dav->body_file(head); });
    }
    Server server(router, server_options);
    server.on_upgrade("/messagebus/v1", [&bus](UpgradedConnection&& connection) {
      bus.accept(std::move(connection));
    });
    std::string host =
        listen.first.find(':') != std::string::npos ? "[" + listen.first + "]" : listen.first;
    server.catch_signals();
    std::cout << "listening on https://" << host << ":" << server.port() << std::endl;
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mirtconfd-standin: " << e.what() << "\n";
    return 2;
  }
}
