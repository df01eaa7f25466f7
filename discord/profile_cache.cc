#include "discord/profile_cache.h"

#include <iterator>
#include <string>

namespace discord {

ProfileCache::ProfileCache(size_t capacity) : capacity_(capacity) {}

std::optional<DiscordUser> ProfileCache::Find(std::string_view discord_id, TimePoint now) {
  auto found = by_id_.find(discord_id);
  if (found == by_id_.end()) return std::nullopt;
  if (!Fresh(*found->second, now)) {
    Drop(found->second);
    return std::nullopt;
  }
  return Unpack(*found->second);
}

void ProfileCache::Put(std::string_view discord_id, const DiscordUser& user, TimePoint now) {
  if (auto found = by_id_.find(discord_id); found != by_id_.end()) Drop(found->second);
  while (!entries_.empty() && !Fresh(entries_.front(), now)) Drop(entries_.begin());
  if (entries_.size() == capacity_) Drop(entries_.begin());
  entries_.push_back(Pack(discord_id, user, now));
  by_id_.emplace(entries_.back().discord_id, std::prev(entries_.end()));
}

ProfileCache::Entry ProfileCache::Pack(std::string_view discord_id, const DiscordUser& user,
                                       TimePoint now) {
  Entry entry{std::string(discord_id), {}, {}, user.PublicFlags, now};
  size_t length = 0;
  for (auto text : kDiscordUserTexts) length += (user.*text).size();
  entry.texts.reserve(length);
  for (size_t i = 0; i < std::size(kDiscordUserTexts); ++i) {
    entry.texts += user.*kDiscordUserTexts[i];
    entry.ends[i] = static_cast<uint32_t>(entry.texts.size());
  }
  return entry;
}

DiscordUser ProfileCache::Unpack(const Entry& entry) {
  DiscordUser user;
  user.PublicFlags = entry.public_flags;
  const std::string_view texts = entry.texts;
  uint32_t begin = 0;
  for (size_t i = 0; i < std::size(kDiscordUserTexts); ++i) {
    user.*kDiscordUserTexts[i] = texts.substr(begin, entry.ends[i] - begin);
    begin = entry.ends[i];
  }
  return user;
}

void ProfileCache::Drop(Entries::iterator entry) {
  by_id_.erase(entry->discord_id);
  entries_.erase(entry);
}

}  // namespace discord
