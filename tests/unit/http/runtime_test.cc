#include "http/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace md::http {
namespace {

namespace asio = boost::asio;

// A handler still queued on one context when the runtime goes may own a socket of another
// (a session's shared state holds the store pools of every thread): freeing it must not touch a
// context that is already gone. ASan reports the use after free this guards against.
TEST(RuntimeTest, QueuedHandlersGoBeforeAnyContextIsFreed) {
  for (int owner : {0, 1}) {
    auto runtime = std::make_unique<Runtime>(2);
    auto socket = std::make_shared<asio::ip::tcp::socket>(runtime->ContextAt(owner));
    socket->open(asio::ip::tcp::v4());
    asio::post(runtime->ContextAt(1 - owner), [socket] { FAIL() << "never run"; });
    socket.reset();
    runtime.reset();
  }
}

TEST(RuntimeTest, OneThreadPerCoreTheProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(Runtime().Threads(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(Runtime(3).Threads(), 3u);
}

}  // namespace
}  // namespace md::http
