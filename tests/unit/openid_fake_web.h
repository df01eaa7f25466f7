// FakeWeb: canned answers for the relying party's outgoing requests, keyed by URL.
//
// Fetch() gives a FetchFunction that records every request when it is made and answers, once
// awaited, with what was set up for its URL (any method), or fails with "no route to URL". Use
// it from one loop at a time.
#ifndef FRIENDLINK_TESTS_UNIT_OPENID_FAKE_WEB_H_
#define FRIENDLINK_TESTS_UNIT_OPENID_FAKE_WEB_H_

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "openid/fetch.h"

class FakeWeb {
 public:
  // Answers requests to url with status 200, the given Content-Type (none if empty) and body;
  // final_url is url unless redirected_to is given.
  http::ClientResponse& Serve(const std::string& url, const std::string& content_type,
                              const std::string& body, const std::string& redirected_to = "") {
    http::ClientResponse response;
    response.status = 200;
    if (!content_type.empty()) response.headers.emplace_back("Content-Type", content_type);
    response.body = body;
    response.final_url = redirected_to.empty() ? url : redirected_to;
    answers_[url].response = response;
    return answers_[url].response;
  }

  // Fails requests to url with message, as a transport error.
  void Fail(const std::string& url, const std::string& message) {
    answers_[url].error = base::Error::Failure(message);
  }

  openid::FetchFunction Fetch() {
    return [this](const http::ClientRequest& request) {
      requests.push_back(request);
      base::Result<http::ClientResponse> result;
      auto answer = answers_.find(request.url);
      if (answer == answers_.end()) {
        result.error = base::Error::Failure("no route to " + request.url);
      } else if (!answer->second.error.ok()) {
        result.error = answer->second.error;
      } else {
        result.value = answer->second.response;
      }
      return Ready(std::move(result));
    };
  }

  // "METHOD URL" of every request so far, in order.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (const http::ClientRequest& request : requests) {
      lines.push_back(request.method + " " + request.url);
    }
    return lines;
  }

  std::vector<http::ClientRequest> requests;

 private:
  // result, handed over when awaited; the request was recorded when it was made.
  static boost::asio::awaitable<base::Result<http::ClientResponse>> Ready(
      base::Result<http::ClientResponse> result) {
    co_return result;
  }

  struct Answer {
    http::ClientResponse response;
    base::Error error;
  };
  std::map<std::string, Answer> answers_;
};

// An XRDS document with one service of type and the given URI and LocalID (left out if empty).
inline std::string XRDSDocument(const std::string& type, const std::string& uri,
                                const std::string& local_id = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xrds:XRDS xmlns:xrds=\"xri://$xrds\" xmlns=\"xri://$xrd*($v*2.0)\">\n"
         "<XRD><Service priority=\"0\"><Type>" +
         type + "</Type><URI>" + uri + "</URI>" +
         (local_id.empty() ? "" : "<LocalID>" + local_id + "</LocalID>") +
         "</Service></XRD>\n</xrds:XRDS>\n";
}

#endif  // FRIENDLINK_TESTS_UNIT_OPENID_FAKE_WEB_H_
