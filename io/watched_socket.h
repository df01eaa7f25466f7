// WatchedSocket: an event loop's watch on a socket that another library owns.
//
// MariaDB Connector/C and libcurl open, use and close their sockets themselves; the event loop
// only tells them when one is ready. A WatchedSocket registers such a descriptor with the loop of
// its executor and waits for it to become readable or writable. The descriptor stays its owner's
// (the library, or whoever made a duplicate of it for the loop), who keeps it open while the
// watch lives and closes it afterwards: destroying the watch takes the descriptor off the loop
// and releases it, never closing it, and waits still pending then end with operation_aborted.
// Cancel ends the pending waits the same way and keeps the descriptor registered for later ones.
// Like any Asio I/O object, a watch is used from one thread at a time, the one running its loop.
#ifndef FRIENDLINK_IO_WATCHED_SOCKET_H_
#define FRIENDLINK_IO_WATCHED_SOCKET_H_

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace io {

class WatchedSocket {
 public:
  using Direction = boost::asio::posix::descriptor_base::wait_type;
  static constexpr Direction kRead = boost::asio::posix::descriptor_base::wait_read;
  static constexpr Direction kWrite = boost::asio::posix::descriptor_base::wait_write;

  // Watches socket on the loop that runs executor; sets failed when the loop cannot watch it,
  // and then every wait fails at once.
  WatchedSocket(const boost::asio::any_io_executor& executor, int socket,
                boost::system::error_code& failed);
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;
  ~WatchedSocket();

  // Calls handler(const boost::system::error_code&) on the loop once the socket is ready in
  // direction (kRead or kWrite), or with the reason the wait ended early.
  template <typename Handler>
  void AsyncWait(Direction direction, Handler&& handler) {
    descriptor_.async_wait(direction, std::forward<Handler>(handler));
  }

  // Ends every pending wait with operation_aborted; its handler is queued at once.
  void Cancel();

  // The descriptor watched.
  int socket() const { return socket_; }

 private:
  const int socket_;
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace io

#endif  // FRIENDLINK_IO_WATCHED_SOCKET_H_
