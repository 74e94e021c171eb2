#include "domain/data_interactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "fakes/run.h"
#include "fakes/span_sink.h"

namespace md::domain {
namespace {

using fakes::RunSync;

// Gives an absent user its own text, so that passing no user is told apart from passing an
// all-zero id.
std::string Text(const NullUuid& id) {
  return id.valid ? id.uuid.String() : "none";
}

// Records every call as "Op(arg,...)" and answers canned values, or `fail` when set.
class RecordingApi : public ApiAdapter {
 public:
  std::vector<std::string> calls;
  std::optional<Error> fail;
  domain::RecordAccess access{true, true};

  Task<Result<Uuid>> GetUserIDByToken(const Context&, std::string) override { co_return Uuid{}; }
  Task<Result<domain::RecordAccess>> HasAccessToRecord(const Context&, Uuid u, Uuid r) override {
    calls.push_back("HasAccessToRecord(" + u.String() + "," + r.String() + ")");
    if (fail) co_return *fail;
    co_return access;
  }
  Task<Result<domain::RecordAccess>> HasAccessToChannel(const Context&, Uuid u, Uuid c) override {
    calls.push_back("HasAccessToChannel(" + u.String() + "," + c.String() + ")");
    if (fail) co_return *fail;
    co_return access;
  }
  Task<Result<Record>> GetRecord(const Context&, std::string id) override {
    calls.push_back("GetRecord(" + id + ")");
    if (fail) co_return *fail;
    Record r;
    r.ID = id;
    co_return r;
  }
  Task<Result<RecordFile>> GetRecordFileDataByRecordID(const Context&, Uuid) override {
    co_return Error("not used");
  }
  Task<Result<BaseImage>> GetRecordPreview(const Context&, Uuid r, Uuid p, NullUuid u) override {
    return Image("GetRecordPreview(" + r.String() + "," + p.String() + "," + Text(u) + ")");
  }
  Task<Result<BaseImage>> GetChannelLogo(const Context&, Uuid c, Uuid l, NullUuid u) override {
    return Image("GetChannelLogo(" + c.String() + "," + l.String() + "," + Text(u) + ")");
  }
  Task<Result<BaseImage>> GetChannelBanner(const Context&, Uuid c, Uuid b, NullUuid u) override {
    return Image("GetChannelBanner(" + c.String() + "," + b.String() + "," + Text(u) + ")");
  }
  Task<Result<BaseImage>> GetPlaylistPreview(const Context&, Uuid p, NullUuid u) override {
    return Image("GetPlaylistPreview(" + p.String() + "," + Text(u) + ")");
  }
  Task<Result<BaseImage>> GetPlaylistPreviewByID(const Context&, Uuid p, Uuid v,
                                                 NullUuid u) override {
    return Image("GetPlaylistPreviewByID(" + p.String() + "," + v.String() + "," + Text(u) + ")");
  }
  Task<Result<std::string>> GetRecordSprites(const Context&, Uuid r, NullUuid u) override {
    calls.push_back("GetRecordSprites(" + r.String() + "," + Text(u) + ")");
    if (fail) co_return *fail;
    co_return std::string("sprites/" + r.String());
  }
  Task<Result<Playlist>> GetPlaylistByID(const Context&, Uuid p) override {
    calls.push_back("GetPlaylistByID(" + p.String() + ")");
    if (fail) co_return *fail;
    Playlist pl;
    pl.ID = p;
    pl.Name = "list";
    co_return pl;
  }
  Task<Result<AdBanner>> GetAdBanner(const Context&, Uuid) override { co_return Error("not used"); }

 private:
  // Shared body of the image calls. The text is taken by value because a coroutine keeps its own
  // copy of such a parameter, while the caller's temporary string is gone once the plain method
  // returns. The same text is returned as the image data, so a result can be traced to the exact
  // call that made it.
  Task<Result<BaseImage>> Image(std::string call) {
    calls.push_back(call);
    if (fail) co_return *fail;
    co_return BaseImage{Uuid{}, call};
  }
};

// Bundles a logger with the lines it writes.
struct LogLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // Reads the vector declared above it, so the order of the two members matters: members are
  // initialized in declaration order. The sink keeps its own reference to the vector.
  logging::LoggerPtr logger = [this] {
    logging::Logger::Options opts;
    opts.sink = [lines = lines](std::string_view l) { lines->emplace_back(l); };
    return std::make_shared<logging::Logger>(std::move(opts));
  }();
};

// Three ids that differ from the first character on, so swapped arguments show up in the recorded
// text. The parse result is dereferenced during static initialization, so the literals must be
// valid.
const Uuid kA = *Uuid::Parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::Parse("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kC = *Uuid::Parse("cccccccc-0000-4000-8000-000000000003");

// One operation of Data: the call, the adapter call it must make, and the result as text.
struct Op {
  const char* name;
  std::function<Result<std::string>(Data&)> run;
  std::string expected_call;
};

std::vector<Op> Ops(const Context& ctx) {
  const NullUuid user{kC, true};
  auto image = [](Result<BaseImage> r) -> Result<std::string> {
    if (!r) return r.error();
    return r->ImageData;
  };
  auto access = [](Result<domain::RecordAccess> r) -> Result<std::string> {
    if (!r) return r.error();
    return std::to_string(r->granted) + std::to_string(r->on_cloud);
  };
  const std::string a = kA.String(), b = kB.String(), c = kC.String();
  return {
      {"GetRecordPreview",
       [=](Data& d) { return image(RunSync(d.GetRecordPreview(ctx, kA, kB, user))); },
       "GetRecordPreview(" + a + "," + b + "," + c + ")"},
      {"HasAccessToRecord",
       [=](Data& d) { return access(RunSync(d.HasAccessToRecord(ctx, kC, kA))); },
       "HasAccessToRecord(" + c + "," + a + ")"},
      {"GetRecord",
       [=](Data& d) -> Result<std::string> {
         auto r = RunSync(d.GetRecord(ctx, "rec-1"));
         if (!r) return r.error();
         return r->ID;
       },
       "GetRecord(rec-1)"},
      {"GetChannelLogo",
       [=](Data& d) { return image(RunSync(d.GetChannelLogo(ctx, kA, kB, NullUuid{}))); },
       "GetChannelLogo(" + a + "," + b + ",none)"},
      {"GetChannelBanner",
       [=](Data& d) { return image(RunSync(d.GetChannelBanner(ctx, kA, kB, user))); },
       "GetChannelBanner(" + a + "," + b + "," + c + ")"},
      {"GetRecordSprites", [=](Data& d) { return RunSync(d.GetRecordSprites(ctx, kA, user)); },
       "GetRecordSprites(" + a + "," + c + ")"},
      {"GetPlaylistPreview",
       [=](Data& d) { return image(RunSync(d.GetPlaylistPreview(ctx, kA, NullUuid{}))); },
       "GetPlaylistPreview(" + a + ",none)"},
      {"GetPlaylistPreviewByID",
       [=](Data& d) { return image(RunSync(d.GetPlaylistPreviewByID(ctx, kA, kB, user))); },
       "GetPlaylistPreviewByID(" + a + "," + b + "," + c + ")"},
      {"HasAccessToChannel",
       [=](Data& d) { return access(RunSync(d.HasAccessToChannel(ctx, kC, kB))); },
       "HasAccessToChannel(" + c + "," + b + ")"},
      {"GetPlaylistByID",
       [=](Data& d) -> Result<std::string> {
         auto r = RunSync(d.GetPlaylistByID(ctx, kA));
         if (!r) return r.error();
         return r->ID.String() + "/" + r->Name;
       },
       "GetPlaylistByID(" + a + ")"},
  };
}

TEST(DataInteractorTest, EveryOperationForwardsItsArgumentsAndResultsUnchanged) {
  auto api = std::make_shared<RecordingApi>();
  LogLines logs;
  auto data = NewDataInteractor(api, logs.logger);
  // Expected results for one image operation and for each operation of another kind. The remaining
  // image rows are missing here and are checked by their recorded call alone.
  const std::map<std::string, std::string> results = {
      {"GetRecordPreview",
       "GetRecordPreview(" + kA.String() + "," + kB.String() + "," + kC.String() + ")"},
      {"HasAccessToRecord", "11"},
      {"GetRecord", "rec-1"},
      {"GetRecordSprites", "sprites/" + kA.String()},
      {"HasAccessToChannel", "11"},
      {"GetPlaylistByID", kA.String() + "/list"},
  };
  for (const auto& op : Ops(Context())) {
    SCOPED_TRACE(op.name);
    // Each row starts from an empty list, so the counts below belong to this operation only.
    api->calls.clear();
    auto r = op.run(*data);
    // On failure the test stops here, before the value is read further down.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(api->calls.size(), 1u);
    EXPECT_EQ(api->calls[0], op.expected_call);
    if (auto it = results.find(op.name); it != results.end()) {
      EXPECT_EQ(*r, it->second);
    }
    // Nothing is cached: the same call reaches the adapter again.
    EXPECT_TRUE(op.run(*data).ok());
    EXPECT_EQ(api->calls.size(), 2u);
  }
  // Logging is kept for failures; not one of the successful calls may write a line.
  EXPECT_TRUE(logs.lines->empty());
}

TEST(DataInteractorTest, FailuresAreLoggedOnceAndReturnedUnwrapped) {
  auto api = std::make_shared<RecordingApi>();
  api->fail = Error::Grpc(GrpcCode::kPermissionDenied, "denied here");
  LogLines logs;
  auto data = NewDataInteractor(api, logs.logger);
  for (const auto& op : Ops(Context())) {
    SCOPED_TRACE(op.name);
    // Cleared for every row, so that the count of one below means once per failure and not once
    // per test.
    logs.lines->clear();
    auto r = op.run(*data);
    ASSERT_FALSE(r.ok());
    // Equal text, not just a matching part, shows that no prefix was added on the way through.
    EXPECT_EQ(r.error().Text(), api->fail->Text());
    EXPECT_EQ(r.error().Grpc(), GrpcCode::kPermissionDenied);
    ASSERT_EQ(logs.lines->size(), 1u);
    const std::string& line = logs.lines->front();
    // The operation name is expected twice in a row, as in "GetRecord GetRecord with err ...".
    const std::string msg = std::string(op.name) + " " + op.name +
                            " with err rpc error: code = PermissionDenied desc = denied here";
    EXPECT_NE(line.find(msg), std::string::npos) << line;
    EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    EXPECT_NE(line.find("domain - data"), std::string::npos) << line;
  }
}

TEST(DataInteractorTest, WithTracingOnEveryOperationEndsOneSpanNamedAfterIt) {
  auto api = std::make_shared<RecordingApi>();
  LogLines logs;
  auto data = NewDataInteractor(api, logs.logger);
  auto sink = std::make_shared<fakes::SpanSink>();
  fakes::ScopedTracing tracing(sink);
  for (const auto& op : Ops(Context())) {
    SCOPED_TRACE(op.name);
    ASSERT_TRUE(op.run(*data).ok());
    const auto spans = sink->Take();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, std::string("domain.") + op.name);
    EXPECT_EQ(spans[0].scope, "domain");
  }
}

TEST(DataInteractorTest, DeniedAccessIsNeitherAnErrorNorLogged) {
  auto api = std::make_shared<RecordingApi>();
  LogLines logs;
  auto data = NewDataInteractor(api, logs.logger);
  api->access = {false, true};
  auto denied = RunSync(data->HasAccessToRecord(Context(), kA, kB));
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(*denied, (domain::RecordAccess{false, true}));
  EXPECT_TRUE(logs.lines->empty());
}

}  // namespace
}  // namespace md::domain
