#include "util/splice.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace md {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of loopback sockets.
struct Pair {
  tcp::socket near;
  tcp::socket far;
  explicit Pair(asio::io_context& ioc) : near(ioc), far(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    near.non_blocking(true);
  }
};

// One side over a socket, recording what the mover told it.
class TestEnd final : public SpliceEnd {
 public:
  TestEnd(tcp::socket& socket, asio::socket_base::wait_type what,
          std::chrono::steady_clock::duration limit)
      : limit(limit), socket_(socket), what_(what) {}
  int Descriptor() const override { return socket_.native_handle(); }
  asio::awaitable<Status> WaitReady() override {
    auto st = co_await WaitReadyWithin(socket_, what_, limit);
    if (!st) co_return Failed(st.error().Text());
    co_return Ok();
  }
  void Moved(std::size_t n) override { moved += n; }
  Error Failed(std::string_view why) override {
    failure = std::string(why);
    return Error("side: " + std::string(why));
  }
  std::chrono::steady_clock::duration limit;
  std::size_t moved = 0;
  std::optional<std::string> failure;

 private:
  tcp::socket& socket_;
  const asio::socket_base::wait_type what_;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class SpliceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  asio::io_context ioc;
  Pair from{ioc};  // the store: writes on far, the mover reads near
  Pair to{ioc};    // the client: the mover writes near, the test reads far
  TestEnd source{from.near, asio::socket_base::wait_read, 2s};
  TestEnd sink{to.near, asio::socket_base::wait_write, 2s};
  std::optional<SpliceOutcome> outcome;

  void Move(std::size_t n) {
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { outcome = co_await SpliceBytes(source, sink, n); },
        asio::detached);
  }
};

// More than a pipe and a socket buffer hold, written slowly and read slowly: exactly the asked
// bytes arrive in order, and what follows them stays in the source.
TEST_F(SpliceTest, MovesExactlyTheAskedBytesThroughSlowSides) {
  const std::string data = Pattern(3 << 20);
  const std::size_t n = data.size() - 1000;
  std::string got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (std::size_t off = 0; off < data.size(); off += 100000) {
          co_await asio::async_write(from.far, asio::buffer(data.substr(off, 100000)),
                                     asio::use_awaitable);
        }
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        char buf[70000];
        while (got.size() < n) {
          asio::steady_timer t(ioc, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          const auto k = co_await to.far.async_read_some(asio::buffer(buf), asio::use_awaitable);
          got.append(buf, k);
        }
      },
      asio::detached);
  Move(n);
  ioc.run_for(20s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.ok()) << outcome->status.error().Text();
  EXPECT_EQ(source.moved, n);
  EXPECT_EQ(sink.moved, n);
  EXPECT_TRUE(got == data.substr(0, n));
  std::string rest(1000, '\0');
  from.near.non_blocking(false);
  asio::read(from.near, asio::buffer(rest));
  EXPECT_EQ(rest, data.substr(n));
}

// A store that closes in the middle of the bytes fails the source, after what it sent went on.
TEST_F(SpliceTest, ASourceCutOffFailsTheSource) {
  asio::write(from.far, asio::buffer(Pattern(10)));
  from.far.close();
  Move(100);
  ioc.run_for(5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->status.ok());
  EXPECT_TRUE(outcome->source_failed);
  EXPECT_EQ(source.failure, "partial message");
  EXPECT_EQ(sink.moved, 10u);
}

TEST_F(SpliceTest, ASilentSourceTimesOut) {
  source.limit = 50ms;
  Move(100);
  ioc.run_for(5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->source_failed);
  EXPECT_EQ(source.failure, "i/o timeout");
}

TEST_F(SpliceTest, AClientGoneFailsTheSink) {
  to.far.close();
  const std::string data = Pattern(1 << 20);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(from.far, asio::buffer(data), asio::use_awaitable);
      },
      asio::detached);
  Move(data.size());
  ioc.run_for(5s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->status.ok());
  EXPECT_FALSE(outcome->source_failed);
  EXPECT_TRUE(sink.failure.has_value());
}

}  // namespace
}  // namespace md
