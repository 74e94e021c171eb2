#include "util/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace md {
namespace {

TEST(ContextValues, FoundByKeyAndTypeNearestFirst) {
  auto owned = std::make_shared<int>(7);
  Context ctx = Context::Background()
                    .WithValue("n", 1)
                    .WithValue("text", std::string(40, 'x'))
                    .WithValue("owned", owned)
                    .WithOutgoingMetadata({{"k", "v"}})
                    .WithValue("n", 2);
  ASSERT_NE(ctx.Get<int>("n"), nullptr);
  EXPECT_EQ(*ctx.Get<int>("n"), 2);  // the later value shadows the earlier
  EXPECT_EQ(*ctx.Get<std::string>("text"), std::string(40, 'x'));
  EXPECT_EQ(ctx.Get<std::shared_ptr<int>>("owned")->get(), owned.get());
  // Another type under the key is not the value; the key is there all the same.
  EXPECT_EQ(ctx.Get<long>("n"), nullptr);
  EXPECT_TRUE(ctx.HasValue("text"));
  EXPECT_FALSE(ctx.HasValue("none"));
  EXPECT_EQ(ctx.Get<int>("none"), nullptr);
  EXPECT_EQ(Context::Background().Get<int>("n"), nullptr);
}

TEST(ContextValues, AValueLivesAsLongAsTheLastContextHoldingIt) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  Context child;
  {
    Context parent = Context::Background().WithValue("owned", std::move(owned));
    child = parent.WithValue("n", 1);
  }
  ASSERT_NE(child.Get<std::shared_ptr<int>>("owned"), nullptr);
  EXPECT_FALSE(watch.expired());
  child = Context();
  EXPECT_TRUE(watch.expired());
}

// Each direction's metadata is the nearest node's that sets it, whichever way it was set.
TEST(ContextMetadata, TheNearestNodeOfEachDirectionWins) {
  const Metadata a{{"k", "a"}};
  const Metadata b{{"k", "b"}};
  const Metadata c{{"k", "c"}};
  const Context base = Context::Background().WithValue("n", 1);
  struct Case {
    const char* chain;
    Context ctx;
    Metadata incoming;
    Metadata outgoing;
  };
  const Case cases[] = {
      {"none", base, {}, {}},
      {"both at once", base.WithMetadata(a, b), a, b},
      {"then a later outgoing", base.WithMetadata(a, b).WithOutgoingMetadata(c), a, c},
      {"then a later incoming", base.WithMetadata(a, b).WithIncomingMetadata(c), c, b},
      {"over earlier ones", base.WithIncomingMetadata(c).WithOutgoingMetadata(c).WithMetadata(a, b),
       a, b},
      {"appended to", base.WithMetadata(a, b).AppendOutgoingMetadata("x", "y"), a,
       Metadata{{"k", "b"}, {"x", "y"}}},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(t.ctx.IncomingMetadata(), t.incoming) << t.chain;
    EXPECT_EQ(t.ctx.OutgoingMetadata(), t.outgoing) << t.chain;
    EXPECT_NE(t.ctx.Get<int>("n"), nullptr) << t.chain;
  }
}

TEST(CancelSignal, CancelledOnceAndLateSubscribersRunAtOnce) {
  auto signal = std::make_shared<CancelSignal>();
  const Context ctx = Context::Background().WithCancel(signal).WithValue("n", 1);
  int runs = 0;
  signal->Subscribe([&] { ++runs; });
  const auto gone = signal->Subscribe([&] { runs += 100; });
  signal->Unsubscribe(gone);
  EXPECT_FALSE(ctx.Cancellation()->Cancelled());
  signal->Cancel();
  signal->Cancel();
  EXPECT_TRUE(ctx.Cancellation()->Cancelled());
  EXPECT_EQ(runs, 1);
  signal->Subscribe([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ctx.Detached().Cancellation(), nullptr);
}

}  // namespace
}  // namespace md
