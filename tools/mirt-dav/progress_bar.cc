/*
 * Turns byte counts into a one-line bar and limits how often it is redrawn. `update` asks the
 * clock, skips reports that come too soon and writes what `render` builds, while `finish` closes
 * the line.
 */
#include "tools/mirt-dav/progress_bar.h"

#include <algorithm>

namespace mirt::tools {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string format_size(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so 3 << 50 bytes reads "3072.0 TiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressBar::render(const std::string& label, uint64_t done, uint64_t total) {
  // An empty file is complete as soon as it starts.
  double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
  // Rounded down: 1024 of 2048 fills 15 of the 30 places, and the bar is full only at the end.
  int filled = static_cast<int>(fraction * kBarWidth);
  char percent[8];
  std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
  return label + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] " +
         percent + "  " + format_size(done) + " / " + format_size(total);
}

void ProgressBar::update(uint64_t done, uint64_t total) {
  auto now = now_();
  bool edge = done == 0 || done >= total;
  if (drawn_ && !edge && now - last_draw_ < kRedrawInterval) return;
  // "\x1b[K" clears what a longer earlier line left behind.
  std::fprintf(out_, "\r%s\x1b[K", render(label_, done, total).c_str());
  std::fflush(out_);
  drawn_ = true;
  last_draw_ = now;
}

void ProgressBar::finish() {
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  // Makes a second call do nothing, so the destructor adds no newline after an explicit `finish`.
  drawn_ = false;
}

}  // namespace mirt::tools
