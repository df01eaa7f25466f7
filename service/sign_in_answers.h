// The answer both halves of the Steam sign-in, the redirect and the callback, give when Steam
// Community cannot be reached.
#ifndef FRIENDLINK_SERVICE_SIGN_IN_ANSWERS_H_
#define FRIENDLINK_SERVICE_SIGN_IN_ANSWERS_H_

#include "http/response_writer.h"

// 502, asking the member to try again later.
void SteamUnreachable(http::ResponseWriter& w);

#endif  // FRIENDLINK_SERVICE_SIGN_IN_ANSWERS_H_
