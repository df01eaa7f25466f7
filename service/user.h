// user: one stored link between a Discord account and the CS:GO friend code of a Steam account.
//
// Fields, in order: the row id of the link, its creation time as text, the Discord ID and the
// friend code. A fresh record holds 0 and three empty texts; the link store fills it from a row,
// and service/user_json.h gives its JSON form. A plain value.
#ifndef FRIENDLINK_SERVICE_USER_H_
#define FRIENDLINK_SERVICE_USER_H_

#include <cstdint>
#include <string>

namespace service {

struct user {
  int64_t Id = 0;
  std::string CreatedAt, DiscordId, FriendCode;
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_USER_H_
