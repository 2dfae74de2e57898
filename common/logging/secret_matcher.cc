#include "common/logging/secret_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace mirt::logging::detail {

namespace {

template <size_t Width>
std::uint64_t load(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, Width);
  return v;
}

std::uint64_t load(const char* p, size_t width) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

// Every bit of the anchor reaches the top bits, which both tables index by.
std::uint64_t mix(std::uint64_t v) { return (v ^ (v >> 29)) * 0x9E3779B97F4A7C15ull; }

// Filter bits per entry: about one line position in sixteen passes the filter by chance.
constexpr size_t kFilterBitsPerEntry = 16;

}  // namespace

// ---- Tier ----

bool SecretMatcher::Tier::maybe(std::uint64_t hash) const {
  std::uint64_t bit = hash >> filter_shift_;
  return (filter_[bit >> 6] >> (bit & 63)) & 1;
}

template <class F>
void SecretMatcher::Tier::for_each(std::uint64_t anchor, F&& visit) const {
  if (count_ == 0) return;
  const size_t mask = slots_.size() - 1;
  for (size_t s = mix(anchor) >> slot_shift_; slots_[s].id != kNone; s = (s + 1) & mask)
    if (slots_[s].anchor == anchor) visit(slots_[s].id);
}

template <size_t Width, class F>
void SecretMatcher::Tier::scan(std::string_view line, F&& visit) const {
  if (count_ == 0 || line.size() < Width) return;
  const char* p = line.data();
  const size_t last = line.size() - Width;
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    const std::uint64_t anchor = load<Width>(p + i);
    const std::uint64_t hash = mix(anchor);
    if (!maybe(hash)) continue;
    for (size_t s = hash >> slot_shift_; slots_[s].id != kNone; s = (s + 1) & mask)
      if (slots_[s].anchor == anchor) visit(slots_[s].id, i);
  }
}

void SecretMatcher::Tier::insert(std::uint64_t anchor, std::uint32_t id) {
  // At most 70% full keeps the probe runs short.
  if ((count_ + 1) * 10 > slots_.size() * 7) grow();
  const size_t mask = slots_.size() - 1;
  const std::uint64_t hash = mix(anchor);
  size_t s = hash >> slot_shift_;
  while (slots_[s].id != kNone) s = (s + 1) & mask;
  slots_[s] = {anchor, id};
  ++count_;
  if (count_ * kFilterBitsPerEntry > filter_.size() * 64) {
    rebuild_filter();
  } else {
    std::uint64_t bit = hash >> filter_shift_;
    filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

void SecretMatcher::Tier::erase(std::uint64_t anchor, std::uint32_t id) {
  if (count_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t s = mix(anchor) >> slot_shift_;
  while (slots_[s].id != kNone && !(slots_[s].id == id && slots_[s].anchor == anchor))
    s = (s + 1) & mask;
  if (slots_[s].id == kNone) return;
  // Backward shift: move later entries of the run into the hole unless that would put one
  // before its home slot, so that lookups never need tombstones.
  for (size_t j = s;;) {
    j = (j + 1) & mask;
    if (slots_[j].id == kNone) break;
    const size_t home = mix(slots_[j].anchor) >> slot_shift_;
    const bool stays = s <= j ? (s < home && home <= j) : (s < home || home <= j);
    if (stays) continue;
    slots_[s] = slots_[j];
    s = j;
  }
  slots_[s] = Slot{};
  --count_;
  // A filter bit may be shared, so erasing leaves it; refresh once they outnumber the entries.
  if (++stale_ > count_ + 64) rebuild_filter();
}

void SecretMatcher::Tier::clear() {
  count_ = stale_ = 0;
  slots_ = {};
  filter_ = {};
  slot_shift_ = filter_shift_ = 64;
}

void SecretMatcher::Tier::grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t size = old.empty() ? 16 : old.size() * 2;
  slots_.assign(size, Slot{});
  slot_shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  const size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.id == kNone) continue;
    size_t s = mix(slot.anchor) >> slot_shift_;
    while (slots_[s].id != kNone) s = (s + 1) & mask;
    slots_[s] = slot;
  }
  if (filter_.empty()) rebuild_filter();
}

void SecretMatcher::Tier::rebuild_filter() {
  const size_t bits = std::max<size_t>(512, std::bit_ceil((count_ + 1) * kFilterBitsPerEntry));
  filter_.assign(bits / 64, 0);
  filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
  stale_ = 0;
  for (const Slot& slot : slots_) {
    if (slot.id == kNone) continue;
    std::uint64_t bit = mix(slot.anchor) >> filter_shift_;
    filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

// ---- SecretMatcher ----

SecretMatcher::SecretMatcher(std::string replacement) : replacement_(std::move(replacement)) {
  if (replacement_.empty()) throw std::invalid_argument("SecretMatcher: empty replacement");
}

SecretMatcher::Tier& SecretMatcher::tier_for(size_t length) {
  return tiers_[length >= 8 ? 3 : length >= 4 ? 2 : length >= 2 ? 1 : 0];
}

const SecretMatcher::Tier& SecretMatcher::tier_for(size_t length) const {
  return tiers_[length >= 8 ? 3 : length >= 4 ? 2 : length >= 2 ? 1 : 0];
}

std::uint32_t SecretMatcher::find(std::string_view text) const {
  auto it = ids_.find(std::string(text));
  return it == ids_.end() ? kNone : it->second;
}

bool SecretMatcher::applied_before(std::uint32_t a, std::uint32_t b) const {
  const Entry& x = entries_[a];
  const Entry& y = entries_[b];
  if (x.text.size() != y.text.size()) return x.text.size() > y.text.size();
  return x.seq < y.seq;
}

// Every stretch of replaced text begins with the replacement's first character and ends with its
// last, and what lies between is made of pieces of the replacement. A secret without either
// character that is not part of the replacement therefore matches only text of the original
// line, so it can match only if it occurs in the original line.
bool SecretMatcher::crosses_replacement(std::string_view text) const {
  return text.find(replacement_.front()) != std::string_view::npos ||
         text.find(replacement_.back()) != std::string_view::npos ||
         replacement_.find(text) != std::string::npos;
}

bool SecretMatcher::add(std::string_view text) {
  if (text.empty() || find(text) != kNone) return false;
  std::uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[id] = Entry{std::string(text), next_seq_++};
  ids_.emplace(std::string(text), id);
  Tier& tier = tier_for(text.size());
  tier.insert(load(text.data(), tier.width()), id);
  if (crosses_replacement(text)) crossing_.push_back(id);
  ++live_;
  return true;
}

bool SecretMatcher::remove(std::string_view text) {
  const std::uint32_t id = find(text);
  if (id == kNone) return false;
  Tier& tier = tier_for(text.size());
  tier.erase(load(text.data(), tier.width()), id);
  std::erase(crossing_, id);
  ids_.erase(entries_[id].text);
  entries_[id] = Entry{};
  free_ids_.push_back(id);
  --live_;
  return true;
}

void SecretMatcher::clear() {
  entries_ = {};
  ids_ = {};
  free_ids_ = {};
  crossing_ = {};
  for (Tier& tier : tiers_) tier.clear();
  live_ = 0;
}

std::vector<std::string> SecretMatcher::texts() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(live_);
  for (std::uint32_t id = 0; id < entries_.size(); ++id)
    if (entries_[id].seq != 0) ids.push_back(id);
  std::sort(ids.begin(), ids.end(),
            [this](std::uint32_t a, std::uint32_t b) { return applied_before(a, b); });
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) out.push_back(entries_[id].text);
  return out;
}

std::string SecretMatcher::mask(std::string text) const {
  if (live_ == 0) return text;
  // The secrets that occur in the line as given.
  std::vector<std::uint32_t> apply;
  const std::string_view line = text;
  auto verify = [&](std::uint32_t id, size_t pos) {
    const std::string& secret = entries_[id].text;
    if (secret.size() <= line.size() - pos &&
        std::memcmp(line.data() + pos, secret.data(), secret.size()) == 0)
      apply.push_back(id);
  };
  tiers_[0].scan<1>(line, verify);
  tiers_[1].scan<2>(line, verify);
  tiers_[2].scan<4>(line, verify);
  tiers_[3].scan<8>(line, verify);
  // Until one of them is applied the line is unchanged, and no other secret matches it.
  if (apply.empty()) return text;
  const std::uint32_t first =
      *std::min_element(apply.begin(), apply.end(),
                        [this](std::uint32_t a, std::uint32_t b) { return applied_before(a, b); });
  for (std::uint32_t id : crossing_)
    if (applied_before(first, id)) apply.push_back(id);
  std::sort(apply.begin(), apply.end(),
            [this](std::uint32_t a, std::uint32_t b) { return applied_before(a, b); });
  apply.erase(std::unique(apply.begin(), apply.end()), apply.end());

  for (std::uint32_t id : apply) {
    const std::string& secret = entries_[id].text;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), replacement_);
      pos += replacement_.size();
    }
  }
  return text;
}

}  // namespace mirt::logging::detail
