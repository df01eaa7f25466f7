#include "io/watched_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

namespace {

namespace asio = boost::asio;
using io::WatchedSocket;

// A connected pair of sockets that this test owns, as a client library owns its own.
class WatchedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  // Runs the loop until a wait on a watch of ends_[0] ends, and gives how.
  std::optional<boost::system::error_code> WaitOnce(WatchedSocket& watch,
                                                    WatchedSocket::Direction direction) {
    std::optional<boost::system::error_code> waited;
    watch.AsyncWait(direction,
                    [&waited](const boost::system::error_code& error) { waited = error; });
    context_.restart();
    context_.run_for(std::chrono::seconds(5));
    return waited;
  }

  asio::io_context context_;
  int ends_[2] = {-1, -1};
};

TEST_F(WatchedSocketTest, WaitsForEitherDirection) {
  boost::system::error_code failed;
  WatchedSocket watch(context_.get_executor(), ends_[0], failed);
  ASSERT_FALSE(failed) << failed.message();
  EXPECT_EQ(watch.socket(), ends_[0]);
  EXPECT_EQ(WaitOnce(watch, WatchedSocket::kWrite), boost::system::error_code());
  ASSERT_EQ(::write(ends_[1], "x", 1), 1);
  EXPECT_EQ(WaitOnce(watch, WatchedSocket::kRead), boost::system::error_code());
}

TEST_F(WatchedSocketTest, CancelEndsTheWaitAndKeepsTheWatch) {
  boost::system::error_code failed;
  WatchedSocket watch(context_.get_executor(), ends_[0], failed);
  ASSERT_FALSE(failed) << failed.message();
  std::optional<boost::system::error_code> waited;
  watch.AsyncWait(WatchedSocket::kRead,
                  [&waited](const boost::system::error_code& error) { waited = error; });
  watch.Cancel();
  context_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(waited, asio::error::operation_aborted);
  ASSERT_EQ(::write(ends_[1], "x", 1), 1);
  EXPECT_EQ(WaitOnce(watch, WatchedSocket::kRead), boost::system::error_code());
}

TEST_F(WatchedSocketTest, GoesWithoutClosingTheSocket) {
  std::optional<boost::system::error_code> waited;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    boost::system::error_code failed;
    // Watching again after the watch went shows that it left the loop's registrations too.
    auto watch = std::make_unique<WatchedSocket>(context_.get_executor(), ends_[0], failed);
    ASSERT_FALSE(failed) << failed.message();
    waited.reset();
    watch->AsyncWait(WatchedSocket::kRead,
                     [&waited](const boost::system::error_code& error) { waited = error; });
    watch.reset();
    context_.restart();
    context_.run_for(std::chrono::seconds(5));
    EXPECT_EQ(waited, asio::error::operation_aborted);
    EXPECT_TRUE(IsOpen(ends_[0]));
  }
}

TEST_F(WatchedSocketTest, ASecondWatchOnTheSameLoopFailsAlone) {
  boost::system::error_code failed;
  WatchedSocket first(context_.get_executor(), ends_[0], failed);
  ASSERT_FALSE(failed) << failed.message();
  {
    WatchedSocket second(context_.get_executor(), ends_[0], failed);
    EXPECT_EQ(failed, boost::system::errc::file_exists);
    EXPECT_EQ(WaitOnce(second, WatchedSocket::kRead), asio::error::bad_descriptor);
  }
  ASSERT_EQ(::write(ends_[1], "x", 1), 1);
  EXPECT_EQ(WaitOnce(first, WatchedSocket::kRead), boost::system::error_code());
}

}  // namespace
