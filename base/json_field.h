// FindJSONField picks the record field that a JSON member name fills when decoding leniently.
//
// A name matches the key that equals it byte for byte; failing that, the first key that equals
// it under Unicode simple case folding (EqualFold), so "DISCORD_ID" and "Discord_Id" both find
// "discord_id". Pure; safe to call from any thread.
#ifndef FRIENDLINK_BASE_JSON_FIELD_H_
#define FRIENDLINK_BASE_JSON_FIELD_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace base {

// The index in keys of the field that name fills, or nothing when no key matches.
std::optional<size_t> FindJSONField(std::string_view name, std::span<const std::string_view> keys);

}  // namespace base

#endif  // FRIENDLINK_BASE_JSON_FIELD_H_
