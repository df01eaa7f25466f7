#include "service/sign_in_answers.h"

void SteamUnreachable(http::ResponseWriter& w) {
  w.WriteHeader(502);
  w.Write("Steam Community could not be reached; please try again later.");
}
