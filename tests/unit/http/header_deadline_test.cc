#include "http/header_deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <optional>

namespace md::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback whose server side is a header socket of `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : client(io), server(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket client;
  HeaderSocket server;
  char byte = 0;
  std::optional<boost::system::error_code> read;
  std::chrono::steady_clock::time_point ended;
  void Read() {
    server.async_read_some(asio::buffer(&byte, 1),
                           [this](boost::system::error_code ec, std::size_t) {
                             read = ec;
                             ended = std::chrono::steady_clock::now();
                           });
  }
};

// Deadlines of different limits share one context's timer: a shorter one added after a longer one
// still strikes first, the longer one in its turn, and a stopped one never.
TEST(HeaderDeadline, EachStrikesAtItsOwnTimeAndAStoppedOneNever) {
  asio::io_context io;
  Pair slow(io), quick(io), stopped(io);
  const auto start = std::chrono::steady_clock::now();
  HeaderDeadline slow_limit(slow.server, 400ms);
  HeaderDeadline quick_limit(quick.server, 100ms);
  std::optional<HeaderDeadline> stopped_limit(std::in_place, stopped.server, 50ms);
  for (Pair* p : {&slow, &quick, &stopped}) p->Read();
  EXPECT_FALSE(stopped_limit->Stop());
  stopped_limit.reset();
  io.run_for(1s);

  ASSERT_TRUE(quick.read && slow.read);
  EXPECT_EQ(*quick.read, asio::error::operation_aborted);
  EXPECT_EQ(*slow.read, asio::error::operation_aborted);
  EXPECT_GE(quick.ended - start, 100ms);
  EXPECT_LT(quick.ended - start, 400ms);
  EXPECT_GE(slow.ended - start, 400ms);
  EXPECT_TRUE(quick_limit.Stop());
  EXPECT_TRUE(slow_limit.Stop());
  EXPECT_FALSE(stopped.read.has_value());  // still waiting for its byte: nothing cancelled it
}

}  // namespace
}  // namespace md::http
