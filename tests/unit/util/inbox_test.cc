#include "util/inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace md {
namespace {

namespace asio = boost::asio;

// A context run by hand, with the inbox the I/O pool gives each of its contexts.
struct Owned {
  asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE};
  Inbox& inbox = asio::make_service<Inbox>(ctx);
};

TEST(Inbox, WorkFromOtherThreadsRunsOnTheContextInTheOrderEachThreadQueuedIt) {
  Owned o;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched by the context's thread only
  int ran = 0;
  bool elsewhere = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        o.inbox.Post([&, t, i] {
          elsewhere |= !o.ctx.get_executor().running_in_this_thread();
          seen[t].push_back(i);
          if (++ran == kThreads * kEach) o.ctx.stop();
        });
      }
    });
  }
  o.ctx.run();  // the inbox's wait keeps it running until the last one stops it
  for (auto& p : posters) p.join();
  EXPECT_FALSE(elsewhere);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(Inbox, AThrowingHandlerLeavesTheOnesAfterItQueued) {
  Owned o;
  std::vector<int> order;
  o.inbox.Post([&] { order.push_back(1); });
  o.inbox.Post([] { throw std::runtime_error("bug"); });
  o.inbox.Post([&] {
    order.push_back(3);
    o.ctx.stop();
  });
  EXPECT_THROW(o.ctx.run(), std::runtime_error);
  EXPECT_EQ(order, std::vector<int>{1});
  o.ctx.restart();
  o.ctx.run();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(Inbox, QueuedWorkIsDroppedUnrunWhenTheContextGoes) {
  auto held = std::make_shared<int>(0);
  {
    Owned o;
    o.inbox.Post([held] { FAIL() << "never run"; });
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// PostToContext never runs the work inline, and finds the inbox of a context run elsewhere;
// a context without one (made with the default hint) is posted to directly.
TEST(Inbox, PostToContextReachesAContextFromAnyThread) {
  Owned o;
  asio::io_context plain;
  std::vector<std::string> order;
  std::thread other([&] {
    PostToContext(o.ctx.get_executor(), [&] {
      order.push_back("from another thread");
      PostToContext(o.ctx.get_executor(), [&] {
        order.push_back("from its own thread");
        o.ctx.stop();
      });
      order.push_back("posted");
    });
    PostToContext(plain.get_executor(), [&] { plain.stop(); });
  });
  other.join();
  EXPECT_EQ(plain.run(), 1u);
  o.ctx.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"from another thread", "posted", "from its own thread"}));
}

TEST(Inbox, NamesAreLookedUpOffTheContextAndAnsweredOnIt) {
  struct Case {
    std::string host;
    bool found;
  };
  for (const bool with_inbox : {true, false}) {
    for (const Case& c :
         {Case{"127.0.0.1", true}, Case{"localhost", true}, Case{"no-such-host.invalid", false}}) {
      SCOPED_TRACE(c.host + (with_inbox ? " with an inbox" : " without"));
      asio::io_context ctx(with_inbox ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE
                                      : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
      if (with_inbox) asio::make_service<Inbox>(ctx);
      std::optional<boost::system::error_code> ec;
      bool on_context = false;
      std::size_t addresses = 0;
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto [rec, found] = co_await ResolveName(c.host, "8080");
            on_context = ctx.get_executor().running_in_this_thread();
            ec = rec;
            for (const auto& e : found) addresses += e.endpoint().port() == 8080;
            ctx.stop();
          },
          asio::detached);
      ctx.run();
      ASSERT_TRUE(ec.has_value());
      EXPECT_TRUE(on_context);
      EXPECT_EQ(!*ec, c.found) << ec->message();
      EXPECT_EQ(addresses > 0, c.found);
    }
  }
}

}  // namespace
}  // namespace md
