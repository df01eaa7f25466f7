#include "http/server.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cpu_limit.h"
#include "base/host_port.h"
#include "base/log.h"
#include "http/connection.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Pauses after a failed accept: doubled on each failure in a row, up to the last.
constexpr std::chrono::milliseconds kFirstAcceptRetryDelay{5};
constexpr std::chrono::milliseconds kLastAcceptRetryDelay{1000};
// How often the server looks whether a burst of buffered requests is over.
constexpr std::chrono::seconds kBurstCheckInterval{1};

// The number of port: a decimal number, with an optional sign, must lie in 0 to 65535, and
// anything else is looked up as a TCP service name ("http"). An empty port is 0, any free port.
// The resolver is given only the number: it would take a number beyond 65535 modulo 65536.
base::Result<uint16_t> PortNumber(const std::string& port) {
  if (port.empty()) return {0, {}};
  std::string_view digits = port;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::optional<uint16_t> number = base::ParsePort(digits, 0);
    if (!number || (negative && *number != 0)) return {0, base::Error::Failure("invalid port")};
    return {*number, {}};
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return {0, base::Error::Failure("lookup: unknown port")};
  }
  return {ntohs(static_cast<uint16_t>(found->s_port)), {}};
}

// Opens acceptor on address, bound and listening.
base::Error Listen(tcp::acceptor& acceptor, const std::string& address) {
  auto fail = [&](std::string_view operation, const boost::system::error_code& error) {
    return base::Error::Failure("listen tcp " + address + ": " + std::string(operation) + ": " +
                                error.message());
  };
  base::Result<base::HostPort> parts = base::SplitHostPort(address, base::PortRule::kRequired);
  if (!parts.ok()) {
    return base::Error::Failure("listen tcp: address " + address + ": " + parts.error.message());
  }
  const std::string host(parts.value.host);
  base::Result<uint16_t> port = PortNumber(std::string(*parts.value.port));
  if (!port.ok())
    return base::Error::Failure("listen tcp " + address + ": " + port.error.message());
  boost::system::error_code error;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(host, std::to_string(port.value),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return fail("lookup", error);

  tcp::endpoint endpoint = results.begin()->endpoint();
  if (host.empty()) {
    // Every local address: one IPv6 socket that takes IPv4 as well, where there is IPv6.
    endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
    if (acceptor.open(tcp::v6(), error)) {
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      acceptor.open(tcp::v4(), error);
    } else {
      acceptor.set_option(boost::asio::ip::v6_only(false), error);
    }
  } else {
    auto ipv4 = std::find_if(results.begin(), results.end(),
                             [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    if (ipv4 != results.end()) endpoint = ipv4->endpoint();
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return fail("socket", error);
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (acceptor.bind(endpoint, error)) return fail("bind", error);
  if (acceptor.listen(tcp::socket::max_listen_connections, error)) return fail("listen", error);
  return {};
}

// Failures of accept that no retry can mend: the listener itself is broken.
bool IsFatalAcceptError(const boost::system::error_code& error) {
  namespace asio_error = boost::asio::error;
  return error == asio_error::bad_descriptor || error == asio_error::invalid_argument ||
         error == asio_error::not_socket || error == asio_error::fault ||
         error == asio_error::operation_not_supported;
}

std::string DescribePeer(const tcp::endpoint& peer) {
  std::string address = peer.address().to_string();
  if (peer.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(peer.port());
}

// The server's event loops, one per usable CPU, each run by a thread of its own: the first by
// the thread that serves, the others by threads started here, which end with the loops.
class Loops {
 public:
  explicit Loops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // A loop makes its reactor, with descriptors of its own, for its first socket: make it now,
      // while descriptors are at hand, not when a connection arrives with none left, where it
      // could only throw.
      tcp::socket warm_up(*contexts_.back());
    }
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  ~Loops() {
    for (auto& context : contexts_) context->stop();
    for (std::thread& thread : threads_) thread.join();
  }

  asio::io_context& first() { return *contexts_.front(); }
  // The loops in turn, for accepted connections.
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

  // Runs the first loop on the calling thread and the others on threads of their own, until
  // Stop.
  void Run() {
    for (size_t i = 1; i < contexts_.size(); ++i) {
      asio::io_context& context = *contexts_[i];
      threads_.emplace_back([&context] {
        auto work = asio::make_work_guard(context);
        context.run();
      });
    }
    first().run();
  }
  void Stop() {
    for (auto& context : contexts_) context->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

// The message of the exception thrown.
std::string DescribeException(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs what escaped the handler of the connection with peer; that ends only this connection. As
// the completion of the connection's coroutine it costs no frame of its own, which a wrapping
// coroutine would hold for as long as the connection lasts.
struct LogPanic {
  void operator()(std::exception_ptr thrown) const {
    if (thrown) {
      base::Log(base::LogLevel::kError,
                "http: panic serving " + DescribePeer(peer) + ": " + DescribeException(thrown));
    }
  }

  tcp::endpoint peer;
};

// Accepts connections on acceptor, handing them to the loops in turn, until accepting fails for
// good; that failure is returned.
asio::awaitable<base::Error> Accept(tcp::acceptor& acceptor, Loops& loops,
                                    const std::string& address, const Handler& handler,
                                    const TimeLimits& limits, RequestBudget& budget) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds retry_delay{0};
  for (;;) {
    tcp::endpoint peer;
    auto [error, socket] = co_await acceptor.async_accept(loops.next(), peer, kAwait);
    if (error) {
      if (IsFatalAcceptError(error)) {
        co_return base::Error::Failure("accept tcp " + address + ": " + error.message());
      }
      retry_delay = retry_delay.count() == 0 ? kFirstAcceptRetryDelay
                                             : std::min(retry_delay * 2, kLastAcceptRetryDelay);
      base::Log(base::LogLevel::kError,
                "http: Accept error: " + error.message() + "; retrying in " +
                    std::to_string(retry_delay.count()) + "ms",
                {.error = error.message()});
      pause.expires_after(retry_delay);
      co_await pause.async_wait(kAwait);
      continue;
    }
    retry_delay = std::chrono::milliseconds{0};
    socket.set_option(tcp::no_delay(true), error);
    asio::any_io_executor executor = socket.get_executor();
    const LogPanic log_panic{peer};
    asio::co_spawn(executor, ServeConnection(std::move(socket), handler, limits, budget),
                   log_panic);
  }
}

// Gives memory back to the system whenever a burst of buffered requests is over. The allocator
// keeps what the burst's buffers freed for later allocations, in every loop's arena, and would
// otherwise stay as large as the burst made it; trimming takes the event loop for a moment, at
// most once a check and only after a burst.
asio::awaitable<void> TrimAfterBursts(RequestBudget& budget) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kBurstCheckInterval);
    co_await timer.async_wait(kAwait);
    if (budget.BurstOver()) ::malloc_trim(0);
  }
}

}  // namespace

base::Error ListenAndServe(const std::string& address, const Handler& handler,
                           const ServeOptions& options) {
  const std::string listen_address = address.empty() ? ":http" : address;
  RequestBudget budget(options.buffer_limit);
  Loops loops(options.event_loops == 0 ? base::UsableCpus() : options.event_loops);
  tcp::acceptor acceptor(loops.first());
  if (base::Error error = Listen(acceptor, listen_address); !error.ok()) return error;
  if (options.on_listening) {
    // A listener that cannot tell its own address (it always can once bound) reports port 0.
    boost::system::error_code error;
    options.on_listening(acceptor.local_endpoint(error).port());
  }

  asio::co_spawn(loops.first(), TrimAfterBursts(budget), asio::detached);
  base::Error failed;
  auto accepting = Accept(acceptor, loops, listen_address, handler, options.limits, budget);
  asio::co_spawn(loops.first(), std::move(accepting),
                 [&](std::exception_ptr thrown, base::Error error) {
                   failed = std::move(error);
                   if (thrown) {
                     failed = base::Error::Failure("accept tcp " + listen_address + ": " +
                                                   DescribeException(thrown));
                   }
                   loops.Stop();
                 });
  loops.Run();
  return failed;
}

}  // namespace http
