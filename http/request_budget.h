// RequestBudget: one cap on the memory that all connections together hold for requests.
//
// Every connection of every event loop draws on the server's one budget for what a client makes
// it hold: its read buffer (RequestBuffer, whose allocator takes from the budget), the head it has
// parsed and the room of the body it reads (BudgetShare), each until its request has been
// answered. A growth that would take the total past the limit is refused, and the connection is
// then answered 503 and closed; a growth to at most kAlwaysGranted bytes is always granted, so
// that small requests are still answered while large ones hold the whole budget.
//
// Counting costs one atomic operation per growth and per release, never a lock. Safe to use from
// every loop at once.
#ifndef FRIENDLINK_HTTP_REQUEST_BUDGET_H_
#define FRIENDLINK_HTTP_REQUEST_BUDGET_H_

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace http {

// What a host of two cores and 1 GB of memory can afford to hold for requests.
inline constexpr size_t kDefaultRequestBufferLimit = size_t{256} << 20;

class RequestBudget {
 public:
  static constexpr size_t kAlwaysGranted = 4096;

  explicit RequestBudget(size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes bytes from the budget. Returns false, taking nothing, when the total would pass the
  // limit and bytes is more than kAlwaysGranted.
  bool Take(size_t bytes);
  // Gives back bytes taken before.
  void Give(size_t bytes);
  // The total taken now.
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Returns true iff a burst is over: since the last true, the total rose at least kBurst above
  // where it is now, has fallen to a quarter of its peak, and has stopped falling since the last
  // call (connections that end together have all ended). Memory the burst took is then worth
  // giving back to the system. Called from one thread only, at intervals.
  bool BurstOver();

 private:
  static constexpr size_t kBurst = size_t{16} << 20;

  const size_t limit_;
  std::atomic<size_t> used_{0};
  // The highest total since the last burst ended.
  std::atomic<size_t> peak_{0};
  // The total at the last call of BurstOver, for its thread alone.
  size_t last_checked_ = 0;
};

// An allocator that takes what it allocates from a budget and gives it back on deallocation. An
// allocation the budget refuses throws std::length_error, which Beast's readers report as
// boost::beast::http::error::buffer_overflow.
template <typename T>
class BudgetAllocator {
 public:
  using value_type = T;

  explicit BudgetAllocator(RequestBudget& budget) noexcept : budget_(&budget) {}
  template <typename U>
  BudgetAllocator(const BudgetAllocator<U>& other) noexcept : budget_(&other.budget()) {}

  T* allocate(size_t count) {
    const size_t bytes = count * sizeof(T);
    if (!budget_->Take(bytes)) throw std::length_error("request buffer budget exhausted");
    try {
      return std::allocator<T>().allocate(count);
    } catch (...) {
      budget_->Give(bytes);
      throw;
    }
  }
  void deallocate(T* pointer, size_t count) noexcept {
    std::allocator<T>().deallocate(pointer, count);
    budget_->Give(count * sizeof(T));
  }

  RequestBudget& budget() const { return *budget_; }
  friend bool operator==(const BudgetAllocator& a, const BudgetAllocator& b) {
    return a.budget_ == b.budget_;
  }

 private:
  RequestBudget* budget_;
};

// A connection's read buffer, drawn from the server's budget.
using RequestBuffer = boost::beast::basic_flat_buffer<BudgetAllocator<char>>;

// Grows buffer's capacity to at least size bytes. Returns false, leaving buffer as it was, when
// the budget refuses the growth.
bool ReserveWithin(RequestBuffer& buffer, size_t size);

// A part of a budget held for one purpose, such as a parsed head or a body's room, and given
// back when the share is destroyed. Not thread-safe: it belongs to its request's coroutine.
class BudgetShare {
 public:
  explicit BudgetShare(RequestBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.Give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Holds bytes from now on in place of what the share held. Returns false, holding what it
  // held, when the budget refuses the growth.
  bool Hold(size_t bytes);

 private:
  RequestBudget& budget_;
  size_t held_ = 0;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_REQUEST_BUDGET_H_
