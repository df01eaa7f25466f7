// The handlers' plain-text answers, each a status and the exact text of its body, and the way
// their JSON answers are written (AnswerJSON, and AnswerJSONError for the users API's errors).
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

#include "base/json_writer.h"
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
// For supervisors and load balancers, which read the status; the text ends with a line feed.
inline constexpr PlainAnswer kDatabaseUnavailable{503, "database unavailable\n"};
// A request that the database failed (not one that found nothing): it is likely back within
// seconds, so the answer goes out through AnswerDatabaseOutage, which says when to try again.
inline constexpr PlainAnswer kDatabaseOutage{
    503, "The database is unavailable; please try again in a few seconds."};
inline constexpr std::string_view kDatabaseRetryAfterSeconds = "5";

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

// Sends status with the JSON object {"error":message} and a line feed, labelled as AnswerJSON
// labels and with "X-Content-Type-Options: nosniff" as http::Error's replies have it: a client
// that reads every answer of the users API as JSON reads its errors too.
inline void AnswerJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  base::JSONWriter json;
  json.BeginObject();
  json.Key("error");
  json.String(message);
  json.EndObject();
  std::string body = json.TakeText();
  body.push_back('\n');
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.WriteOwned(std::move(body));
}

// Sends kDatabaseOutage with "Retry-After: 5".
inline void AnswerDatabaseOutage(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::retry_after, kDatabaseRetryAfterSeconds);
  Answer(w, kDatabaseOutage);
}

// The same in JSON, as AnswerJSONError writes it, for the users API.
inline void AnswerDatabaseOutageJSON(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::retry_after, kDatabaseRetryAfterSeconds);
  AnswerJSONError(w, kDatabaseOutage.status, kDatabaseOutage.text);
}

}  // namespace service

#endif  // FRIENDLINK_SERVICE_ANSWERS_H_
