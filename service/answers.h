// The handlers' plain-text answers, each a status and the exact text of its body, and the way
// their JSON answers are written (AnswerJSON).
//
// Answer sends an answer's status and writes its text as the whole body, byte for byte: no line
// feed is added and no header set, so the server labels it by sniffing ("text/plain;
// charset=utf-8") and any header the handler set before goes out with it (the Allow of a 405,
// say). An answer whose body is an error's own message goes out through http::Error instead,
// labelled and ended with a line feed. A handler answers once, then returns.
//
// The answers are constants, and Answer and AnswerJSON keep no state: safe from any thread.
#ifndef FRIENDLINK_SERVICE_ANSWERS_H_
#define FRIENDLINK_SERVICE_ANSWERS_H_

#include <string>
#include <string_view>
#include <utility>

#include "http/response_writer.h"

namespace service {

struct PlainAnswer {
  int status;
  std::string_view text;
};

// A request that is malformed, or that names nothing this service can act on.
inline constexpr PlainAnswer kBadRequest{400, "Bad request"};
// A request to the bot's routes from anywhere but the bot, or without the API key.
inline constexpr PlainAnswer kUnauthorized{401, "Unauthorized"};
// A method the route does not serve; the handler sets Allow first.
inline constexpr PlainAnswer kMethodNotAllowed{405, "Method not allowed"};
inline constexpr PlainAnswer kTokenNotDrawn{500, "Could not draw a token; please try again."};
inline constexpr PlainAnswer kLinkNotDeleted{500, "Could not delete the link; please try again."};
// For supervisors and load balancers, which read the status; the text ends with a line feed.
inline constexpr PlainAnswer kDatabaseUnavailable{503, "database unavailable\n"};

// Sends answer's status and writes its text.
inline void Answer(http::ResponseWriter& w, const PlainAnswer& answer) {
  w.WriteHeader(answer.status);
  w.Write(answer.text);
}

// Writes json, a whole JSON value, as the answer's body, labelled "application/json" (which is
// UTF-8 by definition and takes no charset), so that a client that checks the type before it
// decodes reads it.
inline void AnswerJSON(http::ResponseWriter& w, std::string json) {
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.WriteOwned(std::move(json));
}

}  // namespace service

#endif  // FRIENDLINK_SERVICE_ANSWERS_H_
