// The standard replies: a plain-text error, not-found, and a redirect.
//
// Each writes a whole answer through the writer it is given, so call it at most once per
// request and write nothing after it. The functions keep no state; the writer is the caller's.
#ifndef FRIENDLINK_HTTP_REPLIES_H_
#define FRIENDLINK_HTTP_REPLIES_H_

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Sets Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", each
// replacing any value set before, sends status and writes message followed by a line feed.
void Error(ResponseWriter& writer, std::string_view message, int status);

// Error with status and its reason phrase as the message.
void StatusError(ResponseWriter& writer, int status);

// Error with status 404 and the message "404 page not found".
void NotFound(ResponseWriter& writer);

// Sets Location to url (bytes outside ASCII percent-encoded) and sends status. For GET and
// HEAD it also writes a short HTML page linking to url, labelled
// "text/html; charset=utf-8": <a href="URL">Status Text</a>. and a line feed.
void Redirect(ResponseWriter& writer, const Request& request, std::string_view url, int status);

}  // namespace http

#endif  // FRIENDLINK_HTTP_REPLIES_H_
