// ProfileCache: the Discord profiles answered recently, by Discord ID, so that views of a landing
// page within a minute of each other ask Discord once.
//
// An entry is fresh for kLifetime after it was put; an entry that is no longer fresh is never
// given out. The cache holds at most its capacity: every put first drops the entries that are no
// longer fresh, then, if the cache is still full, the oldest one. Entries are kept
// in the order they were put, so both drops take the front of that order, and every call costs
// O(1), amortised over the entries it drops.
//
// An entry keeps the profile's text fields in one string rather than nine, as a full cache holds
// many profiles of mostly short or empty fields; Find gives back a record equal to the one put.
//
// The times passed in are the caller's clock and must not go backwards between calls. The class
// takes no lock: it is not safe for concurrent use, and its owner guards it.
#ifndef FRIENDLINK_DISCORD_PROFILE_CACHE_H_
#define FRIENDLINK_DISCORD_PROFILE_CACHE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discord/discord.h"

namespace discord {

class ProfileCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kCapacity = 10000;

  // capacity must be at least 1.
  explicit ProfileCache(size_t capacity = kCapacity);

  ProfileCache(const ProfileCache&) = delete;
  ProfileCache& operator=(const ProfileCache&) = delete;

  // The profile put for discord_id less than kLifetime before now; nullopt if there is none. An
  // entry found no longer fresh is dropped.
  std::optional<DiscordUser> Find(std::string_view discord_id, TimePoint now);

  // Keeps user for discord_id from now on, in place of any entry discord_id had.
  void Put(std::string_view discord_id, const DiscordUser& user, TimePoint now);

  // The number of entries held, fresh or not.
  size_t size() const { return entries_.size(); }

 private:
  // A profile's text fields, those of kDiscordUserTexts in order, one after another in texts;
  // ends[i] where the i-th ends. A profile comes from an answer of at most kMaxDiscordBody
  // bytes, so the offsets fit.
  struct Entry {
    std::string discord_id;
    std::string texts;
    std::array<uint32_t, std::size(kDiscordUserTexts)> ends;
    int64_t public_flags;
    TimePoint put;
  };
  using Entries = std::list<Entry>;

  static Entry Pack(std::string_view discord_id, const DiscordUser& user, TimePoint now);
  static DiscordUser Unpack(const Entry& entry);

  bool Fresh(const Entry& entry, TimePoint now) const { return now - entry.put < kLifetime; }
  void Drop(Entries::iterator entry);

  size_t capacity_;
  // Every entry, oldest first; by_id_ maps each Discord ID, the text of its entry, to the entry.
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> by_id_;
};

}  // namespace discord

#endif  // FRIENDLINK_DISCORD_PROFILE_CACHE_H_
