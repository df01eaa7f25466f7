// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for testing handlers.
//
// It applies the server's rules for what a handler writes: only the first status takes effect,
// the first Write without a status sets 200, the headers are those in place when the status was
// set (or when the answer is read, if none was), and a missing Content-Type is sniffed from the
// first 512 bytes of the body unless the status allows no body. It adds none of the headers the
// server adds on the wire (Date, Content-Length, Transfer-Encoding, Connection) and keeps the
// whole body, also for HEAD requests.
//
// Not thread-safe; one recorder serves one request.
#ifndef FRIENDLINK_HTTP_RECORDER_H_
#define FRIENDLINK_HTTP_RECORDER_H_

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace http {

class ResponseRecorder final : public ResponseWriter {
 public:
  boost::beast::http::fields& Header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;

  // The status of the answer: the first one set, or 200 if none was.
  int status() const;
  // The headers of the answer, Content-Type included.
  boost::beast::http::fields headers() const;
  // The body as written.
  const std::string& body() const { return body_; }

 private:
  boost::beast::http::fields header_;
  // Set by the first WriteHeader, with the headers as they were then.
  std::optional<int> status_;
  boost::beast::http::fields sent_header_;
  std::string body_;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_RECORDER_H_
