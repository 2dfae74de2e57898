#pragma once
// The registered secrets and the masking of a line, behind SecretFilter (logger.h).
//
// Masking finds the secrets present in a line through an index of each secret's first bytes
// (1, 2, 4 or 8 of them, the most the secret has), so a line costs one pass per anchor width in
// use whatever the number of secrets, and adding or removing one costs its own length. Only the
// few secrets found are then replaced, with the result of replacing every secret one after the
// other (see mask()).
//
// Not synchronised: const members may run concurrently with each other, any other member needs
// exclusive access (SecretFilter holds a shared_mutex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirt::logging::detail {

class SecretMatcher {
 public:
  // replacement must not be empty.
  explicit SecretMatcher(std::string replacement);

  // false when text is empty or already there (its place in the order stays).
  bool add(std::string_view text);
  // false when text is not there.
  bool remove(std::string_view text);
  void clear();
  bool empty() const { return live_ == 0; }

  // Longest first, then in the order they were added: the order mask() applies them in.
  std::vector<std::string> texts() const;

  // The same as taking texts() one after the other and replacing each occurrence of it, left to
  // right, by the replacement, in the text the earlier replacements left. The replacement can
  // take part in a later match only for a secret that contains its first or last character or
  // lies inside it; such secrets are kept apart and tried on every line that had a replacement.
  std::string mask(std::string text) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Entry {
    std::string text;
    std::uint64_t seq = 0;  // order of addition; 0: free
  };
  struct Slot {
    std::uint64_t anchor = 0;  // the first width bytes of the text, zero-extended
    std::uint32_t id = kNone;
  };

  // Texts of at least width bytes (and shorter than the next width), found by their first width
  // bytes: an open-addressing table of (anchor, id) in front of which a bit filter rejects most
  // line positions within a cache line or two.
  class Tier {
   public:
    explicit Tier(size_t width) : width_(width) {}
    size_t width() const { return width_; }
    size_t size() const { return count_; }
    void insert(std::uint64_t anchor, std::uint32_t id);
    void erase(std::uint64_t anchor, std::uint32_t id);
    void clear();
    // Calls visit(id) for every id whose anchor is anchor.
    template <class F>
    void for_each(std::uint64_t anchor, F&& visit) const;
    // Calls visit(id, position) for every position of line where some id's anchor starts.
    template <size_t Width, class F>
    void scan(std::string_view line, F&& visit) const;

   private:
    bool maybe(std::uint64_t hash) const;
    void grow();
    void rebuild_filter();

    size_t width_;
    size_t count_ = 0;
    size_t stale_ = 0;  // filter bits left by erased slots
    std::vector<Slot> slots_;
    unsigned slot_shift_ = 64;
    std::vector<std::uint64_t> filter_;
    unsigned filter_shift_ = 64;
  };

  Tier& tier_for(size_t length);
  const Tier& tier_for(size_t length) const;
  std::uint32_t find(std::string_view text) const;
  bool applied_before(std::uint32_t a, std::uint32_t b) const;
  bool crosses_replacement(std::string_view text) const;

  std::string replacement_;
  std::vector<Entry> entries_;  // by id
  // Every text by its whole: adding a text again, or removing one, finds it at once even when
  // many share their first bytes (host keys that begin alike).
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint32_t> free_ids_;
  std::vector<std::uint32_t> crossing_;  // ids of texts crosses_replacement() holds for
  std::array<Tier, 4> tiers_{Tier(1), Tier(2), Tier(4), Tier(8)};
  std::uint64_t next_seq_ = 1;
  size_t live_ = 0;
};

}  // namespace mirt::logging::detail
