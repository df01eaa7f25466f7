// The Discord profile lookup: asks Discord's REST API (version 9, users endpoint) for one user
// with the bot's credentials, and turns the profile's avatar into an image address.
//
// FetchDiscordUser sends one GET per call, with a client connection of its own, and decodes the
// answer whatever its status and headers: an error answer or a body that is not a profile object
// gives an empty record, not a failure. It fails, after logging the failure, only when the
// exchange with Discord failed. It waits for the answer on the awaiting coroutine's loop without
// blocking it, and keeps nothing between calls (DiscordProfiles does, for the landing page). All
// functions may be called from coroutines on several loops at once; the addresses and the bearer
// are passed in by the caller.
#ifndef FRIENDLINK_SERVICE_DISCORD_H_
#define FRIENDLINK_SERVICE_DISCORD_H_

#include <boost/asio/awaitable.hpp>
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

// Asks Discord for the user discord_id: GET api_base + "/api/v9/users/" + discord_id, with the
// single header "Authorization: " + bearer. Every byte of discord_id other than ASCII letters,
// digits, "-", "_" and "~" is percent-encoded, so that no ID can name another resource; a
// decimal ID stands unchanged. At most kMaxDiscordBody bytes of the body are read, counted after
// content decoding; a body that breaks off, or is longer, is logged and decoded as far as it came.
// Fails, with the client's error text, when the exchange failed; the failure is logged first.
// The three texts must stay alive until the awaited call returns.
boost::asio::awaitable<base::Result<DiscordAnswer>> FetchDiscordUser(std::string_view api_base,
                                                                     std::string_view bearer,
                                                                     std::string_view discord_id);

// The two halves of FetchDiscordUser, for a caller that awaits http::AsyncFetch itself so that no
// coroutine frame of this lookup holds its answer while the exchange runs: the request it sends,
// and its result from the exchange, which is logged as FetchDiscordUser logs it.
http::ClientRequest DiscordUserRequest(std::string_view api_base, std::string_view bearer,
                                       std::string_view discord_id);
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
