// LoopGate and SocketWatch: how the event loops watch the sockets of MySQL sessions.
//
// A session's socket belongs to Connector/C; an event loop only watches it. A SocketWatch keeps a
// connected session's socket registered with the loop it was last used on, between operations,
// and the loop's LoopGate gives every such watch back when the loop shuts down. The gate also
// says whether a wake-up may still be posted to the loop: the pool asks it before handing a
// session to an operation waiting there. Internal to the mysql library.
#ifndef FRIENDLINK_MYSQL_SOCKET_WATCH_H_
#define FRIENDLINK_MYSQL_SOCKET_WATCH_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include "io/watched_socket.h"

namespace mysql {

class SocketWatch;

// Whether wake-ups may still be posted to an event loop, and the client sockets the loop watches.
// A loop that is torn down destroys what is queued on it without a lock, so the gate closes
// first, when the loop shuts its services down, and no thread posts into it from then on; the
// sockets it still watches are given back then, while the loop can still let go of them. The
// state outlives the loop for those that still hold it.
class LoopGate : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    // Guarded by mutex.
    bool open = true;
    std::list<SocketWatch*> watches;
  };

  static inline boost::asio::execution_context::id id;

  // A loop shuts its services down newest first, and the watches must be given back while its
  // reactor still keeps its registrations: so the reactor is made first, if the loop has none
  // yet.
  explicit LoopGate(boost::asio::execution_context& context);

  // The gate of the loop that runs executor.
  static std::shared_ptr<State> Of(const boost::asio::any_io_executor& executor);
  static std::shared_ptr<State> Of(boost::asio::execution_context& context);

 private:
  void shutdown() override;

  const std::shared_ptr<State> state_;
};

// A connected session's socket as watched by the event loop it was last used on. The watch stays
// registered with that loop between operations, so that each wait of a later operation on the
// same loop only arms it; registering costs the loop calls into the kernel of their own. The
// loop watches a duplicate of the client's socket, which the watch owns: the client closes its
// own descriptor when the session fails or ends, and the duplicate keeps that number from going
// to another socket while the loop still has it registered. The duplicate goes when the session
// goes, when an operation on another loop takes the session, when a wait of the session runs out
// of time, or when the loop shuts down, whichever comes first; until then a session the client
// closed stays open towards the server, which is why a session that failed is dropped at once.
//
// The descriptor is used only by the operation that holds the session, on the loop it is
// registered with; the loop's gate mutex guards taking it away, which another thread may do.
class SocketWatch {
 public:
  SocketWatch() = default;
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch() { Unwatch(); }

  // The watch on socket's duplicate by the loop that runs executor, registered there now if it is
  // registered elsewhere or not at all; nullptr, with failed set, when the loop cannot watch it.
  io::WatchedSocket* On(const boost::asio::any_io_executor& executor, int socket,
                        boost::system::error_code& failed);

  // Takes the duplicate off the loop and closes it, leaving the loop's list; the caller holds the
  // loop's gate mutex.
  void Forget(LoopGate::State& gate);

  // The loop the socket is registered with, or nullptr.
  const boost::asio::execution_context* loop() const {
    return loop_.load(std::memory_order_relaxed);
  }

  // Ends the watch, if a loop still has it.
  void Unwatch();

 private:
  // Set while a loop watches the socket, together with descriptor_ (which the gate's shutdown
  // resets under its mutex) and entry_, the watch's place in the gate's list.
  std::shared_ptr<LoopGate::State> gate_;
  std::optional<io::WatchedSocket> descriptor_;
  std::list<SocketWatch*>::iterator entry_;
  // Read without the gate's lock by the pool, as a hint of where the session was last used.
  std::atomic<const boost::asio::execution_context*> loop_{nullptr};
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_SOCKET_WATCH_H_
