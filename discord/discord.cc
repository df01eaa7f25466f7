#include "discord/discord.h"

#include <rapidjson/document.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_field.h"
#include "base/log.h"
#include "base/quote.h"
#include "build_version.h"

namespace discord {

namespace {

// Where a JSON key's value goes in the record.
using Field = std::variant<std::monostate, std::string DiscordUser::*, int64_t DiscordUser::*>;

// The record's JSON keys: those of its text fields, in the order of kDiscordUserTexts, then its
// one number.
constexpr std::string_view kKeys[] = {
    "id",     "username",     "global_name",  "avatar",       "avatar_decoration", "discriminator",
    "banner", "banner_color", "accent_color", "public_flags",
};
static_assert(std::size(kKeys) == std::size(kDiscordUserTexts) + 1);

// The field named by key, found as FindJSONField finds it.
Field FieldFor(std::string_view key) {
  const std::optional<size_t> index = base::FindJSONField(key, kKeys);
  if (!index) return Field();
  if (*index < std::size(kDiscordUserTexts)) return kDiscordUserTexts[*index];
  return &DiscordUser::PublicFlags;
}

std::string_view TextOf(const rapidjson::Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

// What a path segment keeps as it is: ASCII letters, digits, "-", "_" and "~". Every other byte
// becomes "%XX", the dot too, so that "." and ".." cannot stand as path segments.
constexpr boost::urls::grammar::lut_chars kPathSegmentChars = boost::urls::unreserved_chars - '.';

// Whether user is on Discord's old name system, as DiscordHandle tells.
bool HasLegacyTag(const DiscordUser& user) {
  return !user.Discriminator.empty() && user.Discriminator != "0";
}

bool IsDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Which of Discord's default avatars user has, as DiscordAvatar tells.
unsigned DefaultAvatarIndex(const DiscordUser& user) {
  if (HasLegacyTag(user) && IsDecimal(user.Discriminator)) {
    // Digit by digit, so that a tag of any length stays in range.
    unsigned rest = 0;
    for (char digit : user.Discriminator) rest = (rest * 10 + (digit - '0')) % 5;
    return rest;
  }
  // For an unsigned type from_chars takes digits only and reports a value beyond 2^64 - 1 as
  // out of range.
  uint64_t id = 0;
  const char* const end = user.Id.data() + user.Id.size();
  const auto [stop, error] = std::from_chars(user.Id.data(), end, id);
  if (error != std::errc() || stop != end) return 0;
  return static_cast<unsigned>((id >> 22) % 6);
}

}  // namespace

DiscordUser DecodeDiscordUser(std::string_view body) {
  DiscordUser user;
  // The parser takes a NUL byte for the end of its input; no well-formed JSON text holds one.
  if (body.find('\0') != std::string_view::npos) return user;
  rapidjson::Document document;
  // Iterative parsing keeps deeply nested input off the call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsObject()) return user;

  for (const auto& member : document.GetObject()) {
    const Field field = FieldFor(TextOf(member.name));
    const rapidjson::Value& value = member.value;
    if (const auto* text = std::get_if<std::string DiscordUser::*>(&field)) {
      if (value.IsString()) user.*(*text) = TextOf(value);
    } else if (const auto* number = std::get_if<int64_t DiscordUser::*>(&field)) {
      if (value.IsInt64()) user.*(*number) = value.GetInt64();
    }
  }
  return user;
}

std::string DiscordUserAgent(std::string_view site_url) {
  return "DiscordBot (" + std::string(site_url) + ", " + kBuildVersion + ")";
}

http::ClientRequest DiscordUserRequest(const DiscordBot& bot, std::string_view discord_id) {
  http::ClientRequest request;
  request.method = "GET";
  request.url =
      bot.api_base + "/api/v10/users/" + boost::urls::encode(discord_id, kPathSegmentChars);
  request.headers = {{"Authorization", bot.bearer}, {"User-Agent", bot.user_agent}};
  request.max_body_bytes = kMaxDiscordBody;
  return request;
}

base::Result<DiscordAnswer> DiscordAnswerOf(base::Result<http::ClientResponse> exchange) {
  base::Result<DiscordAnswer> answer;
  if (!exchange.ok()) {
    // Every view repeats it while Discord is away.
    base::LogLimited(base::LogLevel::kError, "Discord unreachable",
                     "Error on response from Discord: " + base::Quote(exchange.error.message()),
                     {.error = exchange.error.message()});
    answer.error = std::move(exchange.error);
    return answer;
  }
  if (!exchange.value.body_error.ok()) {
    base::LogLimited(base::LogLevel::kError, "Discord answer unreadable",
                     "Error while reading the response bytes: " +
                         base::Quote(exchange.value.body_error.message()),
                     {.error = exchange.value.body_error.message()});
  }
  answer.value.user = DecodeDiscordUser(exchange.value.body);
  answer.value.response = std::move(exchange.value);
  return answer;
}

const std::string& DiscordShownName(const DiscordUser& user) {
  return user.GlobalName.empty() ? user.Username : user.GlobalName;
}

std::string DiscordHandle(const DiscordUser& user) {
  if (user.Username.empty()) return "";
  if (HasLegacyTag(user)) return user.Username + "#" + user.Discriminator;
  if (user.GlobalName.empty()) return "";
  return "@" + user.Username;
}

AvatarImage DiscordAvatar(const DiscordUser& user, std::string_view cdn_base,
                          std::string_view site_url) {
  if (user.Avatar.empty()) {
    if (!site_url.empty()) return {std::string(site_url) + "/assets/empty-avatar.png", ""};
    return {std::string(cdn_base) + "/embed/avatars/" + std::to_string(DefaultAvatarIndex(user)) +
                ".png",
            ""};
  }
  const std::string image = std::string(cdn_base) + "/avatars/" +
                            boost::urls::encode(user.Id, kPathSegmentChars) + "/" +
                            boost::urls::encode(user.Avatar, kPathSegmentChars) +
                            (user.Avatar.starts_with("a_") ? ".gif" : ".png") + "?size=";
  return {image + std::to_string(kAvatarSize), image + std::to_string(kHighDensityAvatarSize)};
}

}  // namespace discord
