#include "service/profile_cache.h"

#include <iterator>
#include <utility>

namespace service {

ProfileCache::ProfileCache(size_t capacity) : capacity_(capacity) {}

std::optional<DiscordUser> ProfileCache::Find(std::string_view discord_id, TimePoint now) {
  auto found = by_id_.find(std::string(discord_id));
  if (found == by_id_.end()) return std::nullopt;
  if (!Fresh(*found->second, now)) {
    Drop(found->second);
    return std::nullopt;
  }
  return found->second->user;
}

void ProfileCache::Put(std::string_view discord_id, DiscordUser user, TimePoint now) {
  if (auto found = by_id_.find(std::string(discord_id)); found != by_id_.end()) {
    Drop(found->second);
  }
  while (!entries_.empty() && !Fresh(entries_.front(), now)) Drop(entries_.begin());
  if (entries_.size() == capacity_) Drop(entries_.begin());
  entries_.push_back(Entry{std::string(discord_id), std::move(user), now});
  by_id_.emplace(entries_.back().discord_id, std::prev(entries_.end()));
}

void ProfileCache::Drop(Entries::iterator entry) {
  by_id_.erase(entry->discord_id);
  entries_.erase(entry);
}

}  // namespace service
