// The API key that the bot's routes and the users API may require.
//
// When a key is configured, a request must carry it as "Authorization: Bearer <key>": the scheme
// name in any letter case, one or more spaces, then exactly the key. A request without the
// header, with another scheme or another key, or with more than one Authorization header does not
// carry it. The comparison takes the same time wherever the texts differ and whatever their
// lengths: both are hashed with SHA-256 and the digests compared in constant time, so that the
// answer's timing tells nothing about the key. The key itself is never logged or answered.
//
// Pure functions of their arguments, safe from any thread.
#ifndef FRIENDLINK_SERVICE_API_KEY_H_
#define FRIENDLINK_SERVICE_API_KEY_H_

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace service {

// Returns true iff key is empty or r carries "Authorization: Bearer <key>".
bool CarriesAPIKey(const http::Request& r, std::string_view key);

// Answers 401 "Unauthorized" with the challenge "WWW-Authenticate: Bearer", which tells the
// caller which credentials would do.
void RefuseWithoutAPIKey(http::ResponseWriter& w);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_API_KEY_H_
