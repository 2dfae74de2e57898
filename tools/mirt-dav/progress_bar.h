#pragma once
// A one-line progress bar for transfers, redrawn in place ("\r") on a terminal.
//
//   ProgressBar bar(stderr, "image.iso");
//   client.upload(path, remote, [&](uint64_t done, uint64_t total) { bar.update(done, total); });
//   bar.finish();
//
// Thread contract: one thread at a time (transfers report progress on the calling thread).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace mirt::tools {

class ProgressBar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` is a seam for tests; empty: the steady clock.
  ProgressBar(std::FILE* out, std::string label, Clock now = {})
      : out_(out),
        label_(std::move(label)),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws at most ten times a second, and always for the first and the last report of a file
  // (the files of a directory share the line).
  void update(uint64_t done, uint64_t total);
  // Ends the line when one was drawn.
  void finish();

  // The line for (done, total), without "\r": "label [#####     ]  50%  1.0 MiB / 2.0 MiB".
  static std::string render(const std::string& label, uint64_t done, uint64_t total);

 private:
  std::FILE* out_;
  std::string label_;
  Clock now_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// "512 B", "1.5 KiB", "12.3 MiB", "1.0 GiB".
std::string format_size(uint64_t bytes);

}  // namespace mirt::tools
