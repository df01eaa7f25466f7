// Await: runs an awaitable to its end on an event loop of its own, for tests of coroutine code.
//
// The loop runs on the calling thread until the awaitable and everything it started on the loop
// are done; an exception the awaitable throws passes to the caller.
#ifndef FRIENDLINK_TESTS_UNIT_AWAIT_H_
#define FRIENDLINK_TESTS_UNIT_AWAIT_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <utility>

template <typename T>
T Await(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  std::future<T> result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.run();
  return result.get();
}

#endif  // FRIENDLINK_TESTS_UNIT_AWAIT_H_
