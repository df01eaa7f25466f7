// The Discord profile lookup: asks Discord's REST API (version 10, users endpoint) for one user
// with the bot's credentials, and turns the profile's avatar into an image address.
//
// A lookup is one GET, made by DiscordUserRequest and sent with http::AsyncFetch by its caller,
// whose answer DiscordAnswerOf decodes whatever its status and headers: an error answer or a
// body that is not a profile object gives an empty record, not a failure. It fails, after logging
// the failure, only when the exchange with Discord failed. Nothing here is kept between lookups
// (DiscordProfiles keeps profiles, for the landing page). All functions may be called from
// coroutines on several loops at once; the addresses and the bearer are passed in by the caller.
#ifndef FRIENDLINK_SERVICE_DISCORD_H_
#define FRIENDLINK_SERVICE_DISCORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace service {

// A Discord profile as decoded from Discord's answer. A field the answer did not fill is empty
// (PublicFlags 0).
struct DiscordUser {
  std::string Id;                // "id"
  std::string Username;          // "username"
  std::string Avatar;            // "avatar"; empty means no avatar
  std::string AvatarDecoration;  // "avatar_decoration"
  std::string Discriminator;     // "discriminator"
  int64_t PublicFlags = 0;       // "public_flags"
  std::string Banner;            // "banner"
  std::string BannerColor;       // "banner_color"
  std::string AccentColor;       // "accent_color"

  friend bool operator==(const DiscordUser&, const DiscordUser&) = default;
};

// Every text field of DiscordUser, in the order above: whatever goes through all of a profile's
// texts (the decoder, the profile cache) goes through this list.
inline constexpr std::string DiscordUser::*kDiscordUserTexts[] = {
    &DiscordUser::Id,
    &DiscordUser::Username,
    &DiscordUser::Avatar,
    &DiscordUser::AvatarDecoration,
    &DiscordUser::Discriminator,
    &DiscordUser::Banner,
    &DiscordUser::BannerColor,
    &DiscordUser::AccentColor,
};

// A lookup's outcome: the decoded record and the answer Discord gave.
struct DiscordAnswer {
  DiscordUser user;
  http::ClientResponse response;
};

// The most bytes of a users endpoint answer body read, 1 MiB: a profile is a few hundred.
inline constexpr size_t kMaxDiscordBody = 1 << 20;

// The bot as it calls Discord's API: where the API lives, the Authorization value ("Bot " and
// the bot's token) and the User-Agent Discord asks bots to send (DiscordUserAgent).
struct DiscordBot {
  std::string api_base;
  std::string bearer;
  std::string user_agent;
};

// "DiscordBot (" + site_url + ", " + the build's version + ")", the form Discord requires of a
// bot's User-Agent, naming the service's public origin.
std::string DiscordUserAgent(std::string_view site_url);

// The request that asks Discord for the user discord_id: GET bot.api_base + "/api/v10/users/" +
// discord_id, with the headers "Authorization: " + bot.bearer and "User-Agent: " +
// bot.user_agent. Every byte of discord_id other than ASCII letters, digits, "-", "_" and "~" is
// percent-encoded, so that no ID can name another resource; a decimal ID stands unchanged. At most
// kMaxDiscordBody bytes of the body are read, counted after content decoding.
http::ClientRequest DiscordUserRequest(const DiscordBot& bot, std::string_view discord_id);

// The lookup's outcome from the exchange of DiscordUserRequest: the decoded record and the
// answer. A body that broke off, or was longer than kMaxDiscordBody, is logged and decoded as far
// as it came. Fails, with the client's error text, when the exchange failed; the failure is logged
// first.
base::Result<DiscordAnswer> DiscordAnswerOf(base::Result<http::ClientResponse> exchange);

// Decodes a users endpoint body leniently. Nothing is filled unless the whole body is one
// well-formed JSON object. Each key is matched against the JSON keys of DiscordUser exactly,
// or failing that without regard to letter case; a string fills a text field, an integer within
// the signed 64-bit range fills PublicFlags, and a value of any other kind is skipped without
// stopping the decoding. Where a key comes twice, the later value wins.
DiscordUser DecodeDiscordUser(std::string_view body);

// The avatar image address of user: site_url + "/assets/empty-avatar.png" when Avatar is empty,
// otherwise cdn_base + "/avatars/" + Id + "/" + Avatar + ".png?size=100", joined unescaped.
std::string DiscordAvatarURL(const DiscordUser& user, std::string_view cdn_base,
                             std::string_view site_url);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_DISCORD_H_
