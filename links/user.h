// user: one stored link between a Discord account and the CS:GO friend code of a Steam account.
//
// Fields, in order: the row id of the link, its creation time as text, the Discord ID and the
// friend code. A fresh record holds 0 and three empty texts; the link store fills it from a row,
// and links/user_json.h gives its JSON form. A plain value.
#ifndef FRIENDLINK_LINKS_USER_H_
#define FRIENDLINK_LINKS_USER_H_

#include <cstdint>
#include <string>

namespace links {

struct user {
  int64_t Id = 0;
  std::string CreatedAt, DiscordId, FriendCode;
};

}  // namespace links

#endif  // FRIENDLINK_LINKS_USER_H_
