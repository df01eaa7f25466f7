/*
 * Holds an answer in memory, where the first status freezes the headers and headers() works out a
 * missing Content-Type on each call without storing it.
 */
#include "http/recorder.h"

#include "http/sniff.h"
#include "http/status.h"

namespace http {

boost::beast::http::fields& ResponseRecorder::Header() { return header_; }

void ResponseRecorder::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  // A copy, so later changes through Header() leave the recorded answer alone.
  sent_header_ = header_;
}

void ResponseRecorder::Write(std::string_view bytes) {
  WriteHeader(200);
  body_.append(bytes);
}

int ResponseRecorder::status() const { return status_.value_or(200); }

boost::beast::http::fields ResponseRecorder::headers() const {
  boost::beast::http::fields headers = status_ ? sent_header_ : header_;
  if (StatusAllowsBody(status()) && headers.count(boost::beast::http::field::content_type) == 0) {
    headers.set(boost::beast::http::field::content_type, DetectContentType(body_));
  }
  return headers;
}

}  // namespace http
