#pragma once
// Test helper: a recording `mirtconfd` first on PATH for the lifetime of the object. The script
// appends its arguments to a file and then runs the given shell body. Tests only.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/client/mirtconfd_config.h"

namespace mirt::client::testing {

class FakeMirtconfd {
 public:
  // `body` is shell code, e.g. "echo '{\"ssl_server_cert\": \"/c.pem\"}'". Without a body no
  // `mirtconfd` exists at all: PATH holds the empty directory alone.
  explicit FakeMirtconfd(const std::optional<std::string>& body) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirt-fakebin-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    if (body) {
      std::string script = dir_ + "/mirtconfd";
      std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << dir_ << "/args'\n" << *body << "\n";
      ::chmod(script.c_str(), 0755);
      ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    } else {
      ::setenv("PATH", dir_.c_str(), 1);
    }
    reset_mirtconfd_config_cache();
  }
  ~FakeMirtconfd() {
    ::setenv("PATH", old_path_.c_str(), 1);
    reset_mirtconfd_config_cache();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeMirtconfd(const FakeMirtconfd&) = delete;
  FakeMirtconfd& operator=(const FakeMirtconfd&) = delete;

  // One line per run: the arguments it was given.
  std::string args() const {
    std::ifstream in(dir_ + "/args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace mirt::client::testing
