/*
 * Redirects what a test sees of the system for as long as an object lives: one class points the
 * root variable at a fresh directory, the other prepends a script directory to PATH. Each
 * constructor saves the old value and its destructor puts it back, so nested objects must end in
 * reverse order of creation. The environment belongs to the whole process, so tests using these
 * must not overlap in threads.
 */
#pragma once
// Test helpers: a private fixed-path root and small file utilities. Header-only, tests only.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/paths/paths.h"

namespace mirt::system::testing {

// Creates a temporary directory, points MIRT_ROOT at it for its lifetime and removes it after.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirt-root-XXXXXX").string();
    // mkdtemp overwrites the X's in the buffer it is given, so the name is copied to dir_ only
    // after the call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const char* old = std::getenv(kRootEnv);
    if (old) old_ = old;
    // An empty old value and an unset variable both leave old_ empty; this flag tells the
    // destructor whether to set or unset.
    had_old_ = old != nullptr;
    ::setenv(kRootEnv, dir_.c_str(), 1);
    reload_root_dir();
  }
  ~TempRoot() {
    if (had_old_) {
      ::setenv(kRootEnv, old_.c_str(), 1);
    } else {
      ::unsetenv(kRootEnv);
    }
    reload_root_dir();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The real path of a fixed path under this root.
  std::string path(const std::string& absolute) const { return dir_ + absolute; }

  // The path must begin with a slash because it is appended as plain text: "/etc/a" under "/tmp/r"
  // gives "/tmp/r/etc/a".
  void write(const std::string& absolute, const std::string& content) const {
    write_file(path(absolute), content);
  }
  std::string read(const std::string& absolute) const { return read_file(path(absolute)); }
  bool exists(const std::string& absolute) const { return std::filesystem::exists(path(absolute)); }

  static void write_file(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file);
  }
  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }

 private:
  std::string dir_;
  std::string old_;
  bool had_old_ = false;
};

// A directory of executable stand-in scripts put first on PATH for the object's lifetime.
class StandinPath {
 public:
  explicit StandinPath(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
  }
  ~StandinPath() { ::setenv("PATH", old_.c_str(), 1); }
  StandinPath(const StandinPath&) = delete;
  StandinPath& operator=(const StandinPath&) = delete;

  void add(const std::string& name, const std::string& script) const {
    const std::string file = dir_ + "/" + name;
    TempRoot::write_file(file, script);
    ::chmod(file.c_str(), 0755);
  }

 private:
  std::string dir_;
  std::string old_;
};

}  // namespace mirt::system::testing
