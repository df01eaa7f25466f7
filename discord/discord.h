// The Discord profile lookup: asks Discord's REST API (version 10, users endpoint) for one user
// with the bot's credentials, and turns the profile's avatar into an image address.
//
// A lookup is one GET, made by DiscordUserRequest and sent with http::AsyncFetch by its caller,
// whose answer DiscordAnswerOf decodes whatever its status and headers: an error answer or a
// body that is not a profile object gives an empty record, not a failure. It fails, after logging
// the failure, only when the exchange with Discord failed. Nothing here is kept between lookups
// (DiscordProfiles keeps profiles, for the landing page). All functions may be called from
// coroutines on several loops at once; the addresses and the bearer are passed in by the caller.
#ifndef FRIENDLINK_DISCORD_DISCORD_H_
#define FRIENDLINK_DISCORD_DISCORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace discord {

// A Discord profile as decoded from Discord's answer. A field the answer did not fill is empty
// (PublicFlags 0).
struct DiscordUser {
  std::string Id;                // "id"
  std::string Username;          // "username": the account's handle
  std::string GlobalName;        // "global_name": the display name; empty when none is set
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
    &DiscordUser::Id,     &DiscordUser::Username,         &DiscordUser::GlobalName,
    &DiscordUser::Avatar, &DiscordUser::AvatarDecoration, &DiscordUser::Discriminator,
    &DiscordUser::Banner, &DiscordUser::BannerColor,      &DiscordUser::AccentColor,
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

// The name Discord shows for user: the display name, or the username when there is none.
const std::string& DiscordShownName(const DiscordUser& user);

// What tells user's account apart, shown beneath DiscordShownName: "Username#Discriminator" for a
// legacy account, one still on Discord's old name system, whose usernames are told apart by a tag
// (a Discriminator other than "0"; accounts that moved to unique usernames have "0", or none);
// "@Username" for any other account with a display name; empty when the username is already the
// name shown, or there is none.
std::string DiscordHandle(const DiscordUser& user);

// The pixel sizes asked of the CDN for an avatar, shown at 72 CSS pixels: kAvatarSize for
// ordinary screens, kHighDensityAvatarSize for screens of two device pixels or more per CSS
// pixel. Both are among the CDN's documented sizes, the powers of two from 16 to 4096.
inline constexpr int kAvatarSize = 128;
inline constexpr int kHighDensityAvatarSize = 256;

// The avatar image to show for a member.
struct AvatarImage {
  std::string url;
  // The same image at kHighDensityAvatarSize; empty when the image comes in one size only.
  std::string high_density_url;
};

// The avatar image of user. One that has an Avatar: cdn_base + "/avatars/" + Id + "/" + Avatar +
// ".png", or ".gif" for an animated avatar (a hash beginning "a_"), then "?size=" and the size.
// Id and Avatar are percent-encoded as path segments (all but ASCII letters, digits, "-", "_" and
// "~"), so that the address stays one URL within the avatar's own path wherever it stands in the
// page, a srcset list included; Discord's IDs and hashes stand unchanged. One without an Avatar:
// site_url + "/assets/empty-avatar.png" when site_url is given, otherwise Discord's default
// avatar for the account, cdn_base + "/embed/avatars/" + N + ".png", which comes in one size.
// N is the Discriminator modulo 5 for a legacy account whose tag is decimal digits, otherwise
// the Id, read as an unsigned 64-bit decimal number, shifted right by 22 bits, modulo 6 (0 when
// the Id is no such number).
AvatarImage DiscordAvatar(const DiscordUser& user, std::string_view cdn_base,
                          std::string_view site_url);

}  // namespace discord

#endif  // FRIENDLINK_DISCORD_DISCORD_H_
