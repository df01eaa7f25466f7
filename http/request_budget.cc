#include "http/request_budget.h"

namespace http {

bool RequestBudget::Take(size_t bytes) {
  if (bytes == 0) return true;
  size_t used = used_.load(std::memory_order_relaxed);
  size_t after = 0;
  do {
    after = used + bytes;
    if ((after > limit_ || after < used) && bytes > kAlwaysGranted) return false;
  } while (!used_.compare_exchange_weak(used, after, std::memory_order_relaxed));
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (after > peak && !peak_.compare_exchange_weak(peak, after, std::memory_order_relaxed)) {
  }
  return true;
}

void RequestBudget::Give(size_t bytes) {
  if (bytes != 0) used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool RequestBudget::BurstOver() {
  const size_t peak = peak_.load(std::memory_order_relaxed);
  const size_t used = used_.load(std::memory_order_relaxed);
  const bool falling = used < last_checked_;
  last_checked_ = used;
  if (falling || peak < used + kBurst || used > peak / 4) return false;
  // A take meanwhile may have raised the peak; lowering it again only delays the next burst's end.
  peak_.store(used, std::memory_order_relaxed);
  return true;
}

bool ReserveWithin(RequestBuffer& buffer, size_t size) {
  try {
    buffer.reserve(size);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

bool BudgetShare::Hold(size_t bytes) {
  if (bytes > held_ && !budget_.Take(bytes - held_)) return false;
  if (bytes < held_) budget_.Give(held_ - bytes);
  held_ = bytes;
  return true;
}

}  // namespace http
