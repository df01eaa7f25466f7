// StatusNotingWriter: a ResponseWriter that passes everything on to another and notes the status
// the answer goes out with, for what wraps a handler to count or log its answers.
//
// It belongs to the request it wraps, like the writer it passes on to; not thread-safe.
#ifndef FRIENDLINK_HTTP_STATUS_NOTING_WRITER_H_
#define FRIENDLINK_HTTP_STATUS_NOTING_WRITER_H_

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "http/response_writer.h"

namespace http {

class StatusNotingWriter final : public ResponseWriter {
 public:
  explicit StatusNotingWriter(ResponseWriter& inner) : inner_(inner) {}

  boost::beast::http::fields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    inner_.Write(bytes);
  }
  void WriteOwned(std::string bytes) override {
    if (status_ == 0) status_ = 200;
    inner_.WriteOwned(std::move(bytes));
  }

  // The status of the answer: the first one set, or 200 when none was, also for a handler that
  // wrote nothing.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_STATUS_NOTING_WRITER_H_
