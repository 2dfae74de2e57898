#pragma once
// Test helpers: a private temp directory, a stream that can be read back, a clean logging state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/config.h"

namespace mirt::logging::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// A FILE* backed by an unlinked temp file; text() returns everything written so far.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return file_; }
  void clear() {
    std::fflush(file_);
    if (::ftruncate(fileno(file_), 0) != 0) ADD_FAILURE() << "ftruncate";
    std::rewind(file_);
  }
  std::string text() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    long pos = std::ftell(file_);
    std::rewind(file_);
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    std::fseek(file_, pos, SEEK_SET);
    return out;
  }

 private:
  std::FILE* file_;
};

// Every test starts from the start-up default with standard error captured, a private temp
// directory (also TMPDIR) and no secrets or filter; TZ is UTC so times are predictable.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/mirt-logging-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TMPDIR", dir_.c_str(), 1);
    restart();
  }
  // The start-up default, standard error going to err_, every named logger inheriting.
  void restart() {
    reset_logging();
    for (Logger* logger : get_all_loggers())
      if (!logger->name().empty()) logger->set_level(NOTSET);
    secret_filter().clear_secrets();
    secret_filter().set_min_length(5);
    LoggingConfig c;
    c.stderr_level = WARNING;
    c.stderr_file = err_.get();
    logging_config(c);
  }
  void TearDown() override {
    reset_logging();
    secret_filter().clear_secrets();
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  CapturedStream err_;
};

}  // namespace mirt::logging::testing

namespace mirt::logging::testing {

// Redirects the process's standard error (fd 2) into a file for the object's lifetime.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    std::rewind(file_);
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace mirt::logging::testing
