#include "service/discord.h"

#include <rapidjson/document.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/case_fold.h"
#include "base/log.h"

namespace {

// Where a JSON key's value goes in the record.
using Field = std::variant<std::monostate, std::string DiscordUser::*, int64_t DiscordUser::*>;

struct KeyedField {
  std::string_view key;
  Field field;
};

const KeyedField kFields[] = {
    {"id", &DiscordUser::Id},
    {"username", &DiscordUser::Username},
    {"avatar", &DiscordUser::Avatar},
    {"avatar_decoration", &DiscordUser::AvatarDecoration},
    {"discriminator", &DiscordUser::Discriminator},
    {"public_flags", &DiscordUser::PublicFlags},
    {"banner", &DiscordUser::Banner},
    {"banner_color", &DiscordUser::BannerColor},
    {"accent_color", &DiscordUser::AccentColor},
};

// The field named by key: an exact match first, else one equal without regard to letter case.
Field FieldFor(std::string_view key) {
  for (const KeyedField& entry : kFields) {
    if (entry.key == key) return entry.field;
  }
  for (const KeyedField& entry : kFields) {
    if (EqualFold(entry.key, key)) return entry.field;
  }
  return std::monostate();
}

std::string_view TextOf(const rapidjson::Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

// Every byte outside ASCII letters, digits, "-", "_" and "~" as "%XX". The dot is encoded too,
// so that "." and ".." cannot stand as path segments.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0F];
    }
  }
  return escaped;
}

// The lookup's result from the exchange, which is logged when it failed or its body broke off.
// Kept out of the coroutine, whose frame would otherwise hold a second answer for the whole wait.
Result<DiscordAnswer> Answered(Result<http::ClientResponse> exchange) {
  Result<DiscordAnswer> answer;
  if (!exchange.ok()) {
    Log({"Error on response.\n[ERROR] -", exchange.error.message()});
    answer.error = std::move(exchange.error);
    return answer;
  }
  if (!exchange.value.body_error.ok()) {
    Log({"Error while reading the response bytes:", exchange.value.body_error.message()});
  }
  answer.value.user = DecodeDiscordUser(exchange.value.body);
  answer.value.response = std::move(exchange.value);
  return answer;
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

boost::asio::awaitable<Result<DiscordAnswer>> FetchDiscordUser(std::string_view api_base,
                                                               std::string_view bearer,
                                                               std::string_view discord_id) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::string(api_base) + "/api/v9/users/" + EscapePathSegment(discord_id);
  request.headers = {{"Authorization", std::string(bearer)}};
  request.max_body_bytes = kMaxDiscordBody;

  Result<http::ClientResponse> exchange = co_await http::AsyncFetch(request);
  co_return Answered(std::move(exchange));
}

std::string DiscordAvatarURL(const DiscordUser& user, std::string_view cdn_base,
                             std::string_view site_url) {
  if (user.Avatar.empty()) return std::string(site_url) + "/assets/empty-avatar.png";
  return std::string(cdn_base) + "/avatars/" + user.Id + "/" + user.Avatar + ".png?size=100";
}
