#include "http/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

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

// Work handed over from outside the pool runs on its context's thread, whether it came before
// the pool started or after a stop and a new start; a stopped pool runs nothing.
TEST(RuntimeTest, PostedWorkRunsOnItsContextAcrossStartsAndStops) {
  Runtime runtime(2);
  auto ran_on = [&](std::size_t i) {
    auto where = std::make_shared<std::promise<bool>>();
    auto answer = where->get_future();
    runtime.Post(i, [&runtime, i, where] {
      where->set_value(runtime.ContextAt(i).get_executor().running_in_this_thread());
    });
    return answer;
  };
  auto before = ran_on(1);
  runtime.Start();
  EXPECT_TRUE(before.get());
  runtime.Stop();
  auto while_stopped = ran_on(0);
  EXPECT_EQ(while_stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  runtime.Start();
  EXPECT_TRUE(while_stopped.get());
  EXPECT_TRUE(ran_on(1).get());
  runtime.Stop();
}

// RunOn sets up a context's objects from outside the pool: on the context's thread while the
// pool runs, on the caller's when it does not; a throw reaches the caller either way.
TEST(RuntimeTest, RunOnRunsAsTheContextsOwnThread) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "not running");
    Runtime runtime(2);
    if (running) runtime.Start();
    std::thread::id where;
    runtime.RunOn(1, [&] {
      where = std::this_thread::get_id();
      asio::ip::tcp::socket socket(runtime.ContextAt(1));
      socket.open(asio::ip::tcp::v4());
    });
    EXPECT_EQ(where == std::this_thread::get_id(), !running);
    EXPECT_THROW(runtime.RunOn(0, [] { throw std::runtime_error("bug"); }), std::runtime_error);
    runtime.Stop();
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
