#include "io/watched_socket.h"

namespace io {

WatchedSocket::WatchedSocket(const boost::asio::any_io_executor& executor, int socket,
                             boost::system::error_code& failed)
    : socket_(socket), descriptor_(executor) {
  descriptor_.assign(socket, failed);
}

WatchedSocket::~WatchedSocket() { descriptor_.release(); }

void WatchedSocket::Cancel() {
  // Fails only for a descriptor the loop could not watch, which has no waits to end.
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
}

}  // namespace io
