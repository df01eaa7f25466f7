#include "http/curl_multi.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/watched_socket.h"

namespace http {
namespace {

namespace asio = boost::asio;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
struct ShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

CurlTransfer& TransferOf(CURL* easy) {
  char* pointer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &pointer);
  return *reinterpret_cast<CurlTransfer*>(pointer);
}

}  // namespace

// How many connections a loop keeps open once their transfers are done, for later requests; past
// it, the longest idle is closed. libcurl's own limit grows with the transfers under way, so that
// a burst over HTTP/1.1 would leave a connection open for each of its requests.
constexpr long kIdleConnections = 32;

// A libcurl multi handle on one event loop. Its sockets and timer are made with the loop's
// executor; Shutdown destroys them while the loop's services still exist. The handle itself
// lives on until the last transfer has left it, since a transfer abandoned with its coroutine
// leaves only when that coroutine is destroyed. The transfers share the TLS session cache of
// share, which saves each of them a cache of its own and lets a later connection to the same
// server resume its session; a transfer joins it when it enters the multi handle and leaves it
// when it leaves, as the loop's thread alone touches it.
class CurlMulti {
 public:
  CurlMulti(MultiHandle multi, ShareHandle share, const asio::any_io_executor& executor)
      : share_(std::move(share)),
        multi_(std::move(multi)),
        executor_(executor),
        timer_(std::in_place, executor) {
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kIdleConnections);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  // libcurl's cleanup may still call back; everything it could reach is alive and shut down.
  ~CurlMulti() {
    Shutdown();
    multi_.reset();
  }

  // A transfer joins and leaves the multi handle and the share by itself.
  friend class CurlTransfer;

  // Lets every socket go and drops the timer; libcurl's later calls find nothing to watch.
  void Shutdown() {
    shut_down_ = true;
    sockets_.clear();
    timer_.reset();
  }

 private:
  // A socket of libcurl's, watched with the loop (libcurl closes it itself). serial tells a
  // socket apart from a later one that libcurl opens under the same number; easy is the
  // transfer libcurl last named for it, which fails when the socket cannot be watched.
  struct Socket {
    Socket(const asio::any_io_executor& executor, curl_socket_t fd, uint64_t serial,
           boost::system::error_code& failed)
        : descriptor(executor, fd, failed), serial(serial) {}

    // Of a direction, CURL_CSELECT_IN or CURL_CSELECT_OUT: whether libcurl wants it, and whether
    // a wait for it is pending.
    bool Wants(int direction) const {
      return (wanted & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) != 0;
    }
    bool& Waiting(int direction) {
      return direction == CURL_CSELECT_IN ? waiting_to_read : waiting_to_write;
    }

    io::WatchedSocket descriptor;
    uint64_t serial;
    CURL* easy = nullptr;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool waiting_to_read = false;
    bool waiting_to_write = false;
  };

  // libcurl's callbacks. They must not throw: a socket that cannot be watched fails its own
  // transfer, a timer that cannot be set fails them all.
  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    CurlMulti& self = *static_cast<CurlMulti*>(user);
    if (self.shut_down_) return 0;
    try {
      if (what == CURL_POLL_REMOVE) {
        self.sockets_.erase(fd);
      } else {
        self.Watch(easy, fd, what);
      }
    } catch (const std::exception& failure) {
      self.Fail(easy, std::string("could not watch a socket: ") + failure.what());
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    CurlMulti& self = *static_cast<CurlMulti*>(user);
    if (self.shut_down_) return 0;
    try {
      if (timeout_ms < 0) {
        self.timer_->cancel();
        return 0;
      }
      self.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
      self.timer_->async_wait([&self](const boost::system::error_code& error) {
        if (!error) self.Act(CURL_SOCKET_TIMEOUT, 0);
      });
    } catch (const std::exception& failure) {
      self.FailAll(std::string("could not set the transfer timer: ") + failure.what());
    }
    return 0;
  }

  void Watch(CURL* easy, curl_socket_t fd, int what) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) {
      boost::system::error_code failed;
      auto socket = std::make_unique<Socket>(executor_, fd, next_serial_++, failed);
      if (failed) {
        Fail(easy, "could not watch a socket: " + failed.message());
        return;
      }
      found = sockets_.emplace(fd, std::move(socket)).first;
    }
    found->second->easy = easy;
    found->second->wanted = what;
    WaitFor(fd, *found->second);
  }

  // Starts a wait for every direction libcurl wants and none is pending for yet.
  void WaitFor(curl_socket_t fd, Socket& socket) {
    for (const int direction : {CURL_CSELECT_IN, CURL_CSELECT_OUT}) {
      if (!socket.Wants(direction) || socket.Waiting(direction)) continue;
      socket.Waiting(direction) = true;
      const io::WatchedSocket::Direction wait =
          direction == CURL_CSELECT_IN ? io::WatchedSocket::kRead : io::WatchedSocket::kWrite;
      socket.descriptor.AsyncWait(wait, [this, fd, serial = socket.serial,
                                         direction](const boost::system::error_code& error) {
        OnReady(fd, serial, direction, error);
      });
    }
  }

  Socket* Find(curl_socket_t fd, uint64_t serial) {
    auto found = sockets_.find(fd);
    return found != sockets_.end() && found->second->serial == serial ? found->second.get()
                                                                      : nullptr;
  }

  // A wait on a socket ended. A wait for a socket libcurl has let go since is dropped.
  void OnReady(curl_socket_t fd, uint64_t serial, int direction,
               const boost::system::error_code& error) {
    Socket* socket = Find(fd, serial);
    if (socket == nullptr) return;
    socket->Waiting(direction) = false;
    if (!socket->Wants(direction)) return;

    Act(fd, error ? CURL_CSELECT_ERR : direction);
    // libcurl says nothing when it wants the same directions again.
    socket = Find(fd, serial);
    if (socket == nullptr) return;
    try {
      WaitFor(fd, *socket);
    } catch (const std::exception& failure) {
      Fail(socket->easy, std::string("could not watch a socket: ") + failure.what());
    }
  }

  // Lets libcurl act on fd (or on its timeout), then finishes the transfers it reports done.
  void Act(curl_socket_t fd, int events) {
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(multi_.get(), fd, events, &running);
    if (code != CURLM_OK) {
      FailAll(curl_multi_strerror(code));
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        TransferOf(message->easy_handle).Finish(message->data.result, base::Error());
      }
    }
  }

  // Fails the transfer on easy, unless it has left the multi handle already.
  void Fail(CURL* easy, const std::string& message) {
    for (CurlTransfer* transfer : transfers_) {
      if (transfer->easy_ == easy) transfer->Finish(CURLE_OK, base::Error::Failure(message));
    }
  }

  void FailAll(const std::string& message) {
    for (CurlTransfer* transfer : transfers_) {
      transfer->Finish(CURLE_OK, base::Error::Failure(message));
    }
  }

  // Made before the multi handle and destroyed after it.
  ShareHandle share_;
  MultiHandle multi_;
  const asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  std::vector<CurlTransfer*> transfers_;
  uint64_t next_serial_ = 0;
  bool shut_down_ = false;
};

namespace {

// The io_context's multi handle, made on first use.
class MultiService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit MultiService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  base::Result<std::shared_ptr<CurlMulti>> Get(const asio::any_io_executor& executor) {
    if (!multi_) {
      MultiHandle handle(curl_multi_init());
      ShareHandle share(curl_share_init());
      if (!handle || !share) {
        return {nullptr, base::Error::Failure(
                             "could not create an HTTP client multi handle and its share handle")};
      }
      // Without TLS support in libcurl this fails, and the share then holds nothing.
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      multi_ = std::make_shared<CurlMulti>(std::move(handle), std::move(share), executor);
    }
    return {multi_, base::Error()};
  }

 private:
  void shutdown() override {
    if (multi_) multi_->Shutdown();
  }

  std::shared_ptr<CurlMulti> multi_;
};

asio::execution_context::id MultiService::id;

}  // namespace

CurlTransfer::CurlTransfer(const asio::any_io_executor& executor, CURL* easy)
    : easy_(easy), wake_(executor, asio::steady_timer::time_point::max()) {}

CurlTransfer::~CurlTransfer() {
  if (!added_) return;
  curl_multi_remove_handle(multi_->multi_.get(), easy_);
  curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
  std::erase(multi_->transfers_, this);
}

void CurlTransfer::Start() {
  const asio::any_io_executor& executor = wake_.get_executor();
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  base::Result<std::shared_ptr<CurlMulti>> multi =
      asio::use_service<MultiService>(context).Get(executor);
  if (!multi.ok()) {
    Finish(CURLE_OK, std::move(multi.error));
    return;
  }
  multi_ = std::move(multi.value);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_SHARE, multi_->share_.get());
  // Listed first, so that nothing can throw between adding the handle and taking charge of it.
  multi_->transfers_.push_back(this);
  if (const CURLMcode added = curl_multi_add_handle(multi_->multi_.get(), easy_);
      added != CURLM_OK) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
    std::erase(multi_->transfers_, this);
    Finish(CURLE_OK, base::Error::Failure(curl_multi_strerror(added)));
    return;
  }
  // Adding the handle set libcurl's timeout; the loop starts the transfer from there.
  added_ = true;
}

asio::awaitable<void> CurlTransfer::Wake() {
  return wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken_));
}

void CurlTransfer::Finish(CURLcode code, base::Error failure) noexcept {
  if (done_) return;
  done_ = true;
  code_ = code;
  failure_ = std::move(failure);
  wake_.cancel();
}

}  // namespace http
