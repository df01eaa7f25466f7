// The JSON form of user records: the request list that /api/v1/users reads and the answer list
// that it writes.
//
// A record is the object {"id":..,"created_at":"..","discord_id":"..","friend_code":".."}.
//
// ReadUserList first checks that the whole body is one well-formed JSON value with nothing but
// whitespace around it; a malformed, empty or cut-short body fails with a syntax error naming the
// offset where reading stopped and what is wrong there, and nothing is decoded. Two rare forms that
// the JSON grammar allows are refused as malformed too: a number too large for a double (beyond
// about 1.8e308) and a \u escape of a high surrogate without its low half. The value must be an
// array (or null, which gives an empty list) whose elements are objects or null (a null element
// gives a fresh record). Member names match a key exactly or else under Unicode simple case
// folding; other members are skipped whatever they hold, and a repeated member is decoded again
// into its field. "id" takes an integer number within the signed 64-bit range, the other three keys
// take strings, and null leaves a field as it was. Any other value is a type mismatch: decoding
// goes on to the end and then the whole list fails with the first mismatch's message, which names
// the offset where the value begins, what it is and what was expected there (and for which key).
// Every message is one line. No partial list is given back on failure. A list of more than
// max_elements elements (of any kind) fails as soon as the first element beyond them begins, with
// kind kTooLarge and "json: the list has more than N elements"; nothing after that point is
// read, so the records held never exceed max_elements.
//
// WriteUserList gives "null" for an empty list and otherwise a compact array of the records,
// escaped by the rules of base/json_writer.h, followed by one LF.
//
// Both functions are pure and safe to call from any thread.
#ifndef FRIENDLINK_LINKS_USER_JSON_H_
#define FRIENDLINK_LINKS_USER_JSON_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "links/user.h"

namespace links {

base::Result<std::vector<user>> ReadUserList(std::string_view body, size_t max_elements);

std::string WriteUserList(const std::vector<user>& users);

}  // namespace links

#endif  // FRIENDLINK_LINKS_USER_JSON_H_
