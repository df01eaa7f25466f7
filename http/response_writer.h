// ResponseWriter: how a handler writes its answer.
//
// Headers may be changed until the status is set; only the first WriteHeader call takes effect;
// the first Write without a status sets 200. When the handler sets no Content-Type, the server
// sniffs one from the first 512 bytes of the body. The answer goes out once the handler is done:
// a body of up to 2048 bytes is sent with Content-Length, a longer one in chunks. A HEAD
// request's body is dropped.
//
// A ResponseWriter belongs to one request on one connection; it is not thread-safe.
#ifndef FRIENDLINK_HTTP_RESPONSE_WRITER_H_
#define FRIENDLINK_HTTP_RESPONSE_WRITER_H_

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers that will be sent; changes after the status went out have no effect.
  virtual boost::beast::http::fields& Header() = 0;
  // Sets the status; only the first call takes effect.
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body, setting status 200 first if no status was set. Never waits. A
  // failed send to the connection is not reported: the answer is then lost, as the peer is gone.
  virtual void Write(std::string_view bytes) = 0;
  // Appends bytes as Write does, taking the text over where the writer can keep it as it is, so
  // that a long answer made whole before it is written is not copied.
  virtual void WriteOwned(std::string bytes) { Write(bytes); }
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_RESPONSE_WRITER_H_
