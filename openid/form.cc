#include "openid/form.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace openid {

void FormValues::Add(std::string_view name, std::string_view value) {
  auto entry = entries_.find(name);
  if (entry == entries_.end())
    entry = entries_.emplace(std::string(name), std::vector<std::string>()).first;
  entry->second.emplace_back(value);
}

void FormValues::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void FormValues::Remove(std::string_view name) {
  auto entry = entries_.find(name);
  if (entry != entries_.end()) entries_.erase(entry);
}

std::string FormValues::Get(std::string_view name) const {
  auto entry = entries_.find(name);
  if (entry == entries_.end() || entry->second.empty()) return "";
  return entry->second.front();
}

std::string FormValues::Encode() const {
  std::string out;
  for (const auto& [name, values] : entries_) {
    std::string escaped_name = FormEscape(name);
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += escaped_name;
      out += '=';
      out += FormEscape(value);
    }
  }
  return out;
}

std::string FormEscape(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

base::Result<FormValues> ParseQuery(std::string_view query) {
  base::Result<FormValues> result;
  // Boost.URL reads an empty view as a C string, past its end.
  if (query.empty()) return result;
  auto params = boost::urls::parse_query(query);
  if (!params) {
    result.error = base::Error::Failure("invalid query: " + params.error().message());
    return result;
  }
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  for (const auto& param : *params) {
    if (param.key.empty() && !param.has_value) continue;
    result.value.Add(param.key.decode(options), param.value.decode(options));
  }
  return result;
}

}  // namespace openid
