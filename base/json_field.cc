#include "base/json_field.h"

#include "base/case_fold.h"

namespace base {

std::optional<size_t> FindJSONField(std::string_view name, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], name)) return i;
  }
  return std::nullopt;
}

}  // namespace base
