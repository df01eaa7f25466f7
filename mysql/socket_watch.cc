#include "mysql/socket_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/query.hpp>

namespace mysql {

namespace asio = boost::asio;

LoopGate::LoopGate(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<State>()) {
  asio::use_service<asio::detail::reactor>(context);
}

std::shared_ptr<LoopGate::State> LoopGate::Of(const asio::any_io_executor& executor) {
  return Of(asio::query(executor, asio::execution::context));
}

std::shared_ptr<LoopGate::State> LoopGate::Of(asio::execution_context& context) {
  return asio::use_service<LoopGate>(context).state_;
}

void LoopGate::shutdown() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open = false;
  while (!state_->watches.empty()) state_->watches.front()->Forget(*state_);
}

io::WatchedSocket* SocketWatch::On(const asio::any_io_executor& executor, int socket,
                                   boost::system::error_code& failed) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (loop_.load(std::memory_order_relaxed) == &context && descriptor_) return &*descriptor_;
  Unwatch();
  std::shared_ptr<LoopGate::State> gate = LoopGate::Of(context);
  std::lock_guard<std::mutex> lock(gate->mutex);
  if (!gate->open) {
    failed = asio::error::shut_down;
    return nullptr;
  }
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    failed.assign(errno, boost::system::system_category());
    return nullptr;
  }
  descriptor_.emplace(executor, copy, failed);
  if (failed) {
    descriptor_.reset();
    ::close(copy);
    return nullptr;
  }
  entry_ = gate->watches.insert(gate->watches.end(), this);
  gate_ = std::move(gate);
  loop_.store(&context, std::memory_order_relaxed);
  return &*descriptor_;
}

void SocketWatch::Forget(LoopGate::State& gate) {
  const int copy = descriptor_->socket();
  descriptor_.reset();
  ::close(copy);
  gate.watches.erase(entry_);
  loop_.store(nullptr, std::memory_order_relaxed);
}

void SocketWatch::Unwatch() {
  std::shared_ptr<LoopGate::State> gate = std::move(gate_);
  if (gate == nullptr) return;
  std::lock_guard<std::mutex> lock(gate->mutex);
  if (descriptor_) Forget(*gate);
}

}  // namespace mysql
