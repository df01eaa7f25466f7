// Fuzzes the decoding of Discord's users endpoint answers.
//
// Whatever the body, decoding gives a record. Writing that record as Discord would (every key
// once, exact names) and decoding it again must give the same record, each text as the JSON
// writer gives it (invalid UTF-8 bytes become U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "discord/discord.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_form.h"

namespace {

constexpr std::pair<std::string_view, std::string discord::DiscordUser::*> kTextFields[] = {
    {"id", &discord::DiscordUser::Id},
    {"username", &discord::DiscordUser::Username},
    {"global_name", &discord::DiscordUser::GlobalName},
    {"avatar", &discord::DiscordUser::Avatar},
    {"avatar_decoration", &discord::DiscordUser::AvatarDecoration},
    {"discriminator", &discord::DiscordUser::Discriminator},
    {"banner", &discord::DiscordUser::Banner},
    {"banner_color", &discord::DiscordUser::BannerColor},
    {"accent_color", &discord::DiscordUser::AccentColor},
};

std::string ProfileJSON(const discord::DiscordUser& profile) {
  base::JSONWriter json;
  json.BeginObject();
  for (const auto& [key, field] : kTextFields) {
    json.Key(key);
    json.String(profile.*field);
  }
  json.Key("public_flags");
  json.Int(profile.PublicFlags);
  json.EndObject();
  return json.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const discord::DiscordUser decoded = discord::DecodeDiscordUser(body);

  discord::DiscordUser expected = decoded;
  for (const auto& [key, field] : kTextFields)
    expected.*field = base::ReplaceInvalidUTF8(decoded.*field);
  FUZZ_CHECK(discord::DecodeDiscordUser(ProfileJSON(decoded)) == expected);
  return 0;
}
