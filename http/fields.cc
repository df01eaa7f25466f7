/*
 * Keeps the fields in one vector in arrival order and answers each lookup with a linear scan that
 * ignores letter case.
 */
#include "http/fields.h"

#include <boost/beast/core/string.hpp>

namespace http {

void Fields::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

std::string_view Fields::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (boost::beast::iequals(field.name, name)) return field.value;
  }
  // A field with an empty value gives the same result; Count tells the two cases apart.
  return {};
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (boost::beast::iequals(field.name, name)) values.push_back(field.value);
  }
  return values;
}

size_t Fields::Count(std::string_view name) const {
  size_t count = 0;
  for (const Field& field : fields_) count += boost::beast::iequals(field.name, name) ? 1 : 0;
  return count;
}

}  // namespace http
