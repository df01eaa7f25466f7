// IsDiscordId: whether a text is a Discord user ID as Discord issues them.
//
// A Discord user ID is a 64-bit snowflake written in decimal: 17 to 20 ASCII digits (older
// accounts have 17, accounts made since 2022 have 19), without a leading zero, whose value fits
// in an unsigned 64-bit integer. Anything else (a sign, spaces, control bytes) is refused. A pure
// function, safe to call from any thread.
#ifndef FRIENDLINK_DISCORD_DISCORD_ID_H_
#define FRIENDLINK_DISCORD_DISCORD_ID_H_

#include <string_view>

namespace discord {

// Returns true iff text is a Discord user ID by the rule above.
bool IsDiscordId(std::string_view text);

}  // namespace discord

#endif  // FRIENDLINK_DISCORD_DISCORD_ID_H_
