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
#include "service/discord.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_form.h"

namespace {

constexpr std::pair<std::string_view, std::string service::DiscordUser::*> kTextFields[] = {
    {"id", &service::DiscordUser::Id},
    {"username", &service::DiscordUser::Username},
    {"global_name", &service::DiscordUser::GlobalName},
    {"avatar", &service::DiscordUser::Avatar},
    {"avatar_decoration", &service::DiscordUser::AvatarDecoration},
    {"discriminator", &service::DiscordUser::Discriminator},
    {"banner", &service::DiscordUser::Banner},
    {"banner_color", &service::DiscordUser::BannerColor},
    {"accent_color", &service::DiscordUser::AccentColor},
};

std::string ProfileJSON(const service::DiscordUser& profile) {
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
  const service::DiscordUser decoded = service::DecodeDiscordUser(body);

  service::DiscordUser expected = decoded;
  for (const auto& [key, field] : kTextFields)
    expected.*field = base::ReplaceInvalidUTF8(decoded.*field);
  FUZZ_CHECK(service::DecodeDiscordUser(ProfileJSON(decoded)) == expected);
  return 0;
}
