// Facts about HTTP status codes that the server and the replies share.
//
// Pure functions; safe to call from any thread.
#ifndef FRIENDLINK_HTTP_STATUS_H_
#define FRIENDLINK_HTTP_STATUS_H_

#include <string_view>

namespace http {

// The reason phrase registered for status ("Not Found" for 404), or empty text for a code
// without one.
std::string_view StatusText(int status);

// Returns true iff an answer with status may carry a body: false for 1xx, 204 and 304.
bool StatusAllowsBody(int status);

}  // namespace http

#endif  // FRIENDLINK_HTTP_STATUS_H_
