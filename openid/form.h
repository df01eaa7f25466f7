// Form values: the parameters of a URL query or of an application/x-www-form-urlencoded body.
//
// FormValues maps each parameter name to the list of its values in the order they arrived.
// Encode writes them in application/x-www-form-urlencoded form: names in ascending byte order,
// the values of one name in their order, every byte other than letters, digits and "-._~"
// percent-encoded with upper-case hex digits, a space as "+". ParseQuery reads that form back,
// failing on a malformed percent escape.
//
// FormValues is a plain value: const methods may be called from many threads at once, a
// modification needs exclusive access.
#ifndef FRIENDLINK_OPENID_FORM_H_
#define FRIENDLINK_OPENID_FORM_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace openid {

class FormValues {
 public:
  using Entries = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends value to the values of name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Removes name and all its values.
  void Remove(std::string_view name);
  // The first value of name; empty text when name is absent.
  std::string Get(std::string_view name) const;
  // Every name with its values, names ascending.
  const Entries& entries() const { return entries_; }
  // The application/x-www-form-urlencoded text of all values.
  std::string Encode() const;

 private:
  Entries entries_;
};

// text escaped as a name or value of application/x-www-form-urlencoded.
std::string FormEscape(std::string_view text);

// Parses query (without its "?"). Pairs are separated by "&"; a pair without "=" has the empty
// value; empty pairs are skipped; "+" stands for a space. Fails when query holds a character or a
// percent escape that a URL query may not contain.
base::Result<FormValues> ParseQuery(std::string_view query);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_FORM_H_
