// The S3 client, the store list, the repository, the readiness component and the file
// interactor against a real s3rver on loopback.

#include <gtest/gtest.h>

#include <atomic>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain/file_interactor.h"
#include "domain/models.h"
#include "fakes/fake_media_gate.h"
#include "fakes/run.h"
#include "storage/s3_api.h"
#include "storage/s3_clients.h"
#include "storage/s3_health.h"
#include "storage/s3_repository.h"
#include "unit/storage/s3rver_process.h"

namespace md::storage {
namespace {

namespace asio = boost::asio;
using md::fakes::RunOn;
using md::testing::S3rverProcess;
using namespace std::chrono_literals;

// A read of the whole object, no range and no conditions.
const domain::ReadRequest kWholeRead{};

// The id and the bucket name are separate on purpose of lookup: "main" over bucket "media" shows
// whether a call goes by store id or by bucket.
StoreOptions Store(const std::string& id, const std::string& host, const std::string& bucket) {
  StoreOptions s3;
  s3.id = id;
  s3.host = host;
  s3.access_key = "S3RVER";
  s3.secret_key = "S3RVER";
  s3.bucket_name = bucket;
  return s3;
}

// "<status> <body>" of a plain GET with curl.
std::string Curl(const std::string& url) {
  // -g keeps curl from reading brackets or braces in the URL as patterns, and -w adds a space and
  // the status after the body, so a body of "abcd" comes back as "abcd 200".
  const std::string cmd = "curl -s -g -w ' %{http_code}' '" + url + "'";
  // If popen fails, the pointer is null: the loop is skipped, pclose is not called and the result
  // is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

std::string RandomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on each run, so a failing comparison can be repeated.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Gives each test its own server, with the buckets "media" and "archive", and its own io_context.
// Clients made through the helpers are also recorded in apis_, so that TearDown can drop their
// pooled connections even when a test returns early on a failed ASSERT.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    s3rver_ = S3rverProcess::Start({"media", "archive"}, &error);
    // A fatal failure here makes gtest skip the test body, which is why tests use s3rver_ without
    // a null check.
    ASSERT_TRUE(s3rver_) << error;
  }
  void TearDown() override {
    // Pooled connections belong to ioc_: drop them while it lives.
    for (auto& api : apis_) api->CloseIdleConnections();
  }

  // Each call builds a separate client. Tests use a second one to get other credentials or another
  // clock against the same server; any access key except the default is unknown to it.
  std::shared_ptr<S3Api> Api(std::string access_key = "S3RVER", Clock clock = {}) {
    S3Options opts;
    opts.host = s3rver_->Host();
    opts.access_key = std::move(access_key);
    opts.secret_key = "S3RVER";
    opts.clock = std::move(clock);
    auto api = std::make_shared<S3Api>(opts);
    apis_.push_back(api);
    return api;
  }

  S3Clients Clients() {
    // "archive" comes first and the order is kept, so List.back() is the main store.
    auto result = RunOn(ioc_, InitS3Clients({Store("archive", s3rver_->Host(), "archive"),
                                             Store("main", s3rver_->Host(), "media")}));
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning
    // S3Clients does not allow.
    EXPECT_TRUE(result.ok());
    for (auto& c : result.value().List) apis_.push_back(c.Client);
    return std::move(result).value();
  }

  // Declared first and therefore destroyed last, after the clients in apis_ whose connections are
  // bound to it.
  asio::io_context ioc_;
  std::unique_ptr<S3rverProcess> s3rver_;
  std::vector<std::shared_ptr<S3Api>> apis_;
};

TEST_F(StoreTest, ClientPutGetStatOnOneKeptAliveConnection) {
  auto api = Api();
  // The space, plus sign and parentheses need care in both the request path and the signature; if
  // the two encoded them differently, the server would refuse the request.
  const std::string key = "rec/hls/720p/seg 1+(a).ts";
  const std::string big = RandomBytes(2 * 1024 * 1024);

  auto put = RunOn(ioc_, api->PutObject("media", key, "0123456789"));
  ASSERT_TRUE(put.ok()) << put.error().Text();
  ASSERT_TRUE(RunOn(ioc_, api->PutObject("media", "big.bin", big)).ok());

  auto got = RunOn(ioc_, api->GetObject("media", key));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value().Content, "0123456789");
  EXPECT_EQ(got.value().Info.Size, 10);
  EXPECT_FALSE(got.value().Info.ETag.empty());

  auto big_got = RunOn(ioc_, api->GetObject("media", "big.bin"));
  ASSERT_TRUE(big_got.ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 2 MiB binary strings.
  EXPECT_TRUE(big_got.value().Content == big);

  auto info = RunOn(ioc_, api->StatObject("media", key));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().Size, 10);
  EXPECT_EQ(info.value().Key, key);

  auto exists = RunOn(ioc_, api->BucketExists("media"));
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value());
  // Every exchange above went over the first connection.
  EXPECT_EQ(api->ConnectionsOpened(), 1u);
  // The connection is back in the pool after the last exchange, neither closed nor still taken.
  EXPECT_EQ(api->IdleConnections(), 1u);
}

// What the store answers a request signed with a key it does not know.
constexpr const char* kUnknownKeyText =
    "The AWS Access Key Id you provided does not exist in our records.";

TEST_F(StoreTest, ClientTellsMissingKeyFromMissingBucketAndOtherFailures) {
  auto api = Api();
  auto missing_key = RunOn(ioc_, api->GetObject("media", "nope.ts"));
  ASSERT_FALSE(missing_key.ok());
  EXPECT_TRUE(missing_key.error().Is(ErrNoSuchKey()));
  EXPECT_EQ(missing_key.error().Text(), "The specified key does not exist.");

  auto missing_bucket = RunOn(ioc_, api->GetObject("nobucket", "x.ts"));
  ASSERT_FALSE(missing_bucket.ok());
  EXPECT_TRUE(missing_bucket.error().Is(ErrNoSuchBucket()));
  EXPECT_FALSE(missing_bucket.error().Is(ErrNoSuchKey()));
  EXPECT_FALSE(missing_bucket.error().Is(ErrObjectNotFound()));

  // HEAD answers have no body: the status and the operation decide.
  auto stat_missing = RunOn(ioc_, api->StatObject("media", "nope.ts"));
  ASSERT_FALSE(stat_missing.ok());
  EXPECT_TRUE(stat_missing.error().Is(ErrNoSuchKey()));
  auto bucket = RunOn(ioc_, api->BucketExists("nobucket"));
  ASSERT_TRUE(bucket.ok());
  EXPECT_FALSE(bucket.value());

  // Unknown credentials: an error, neither a missing key nor a missing bucket.
  auto stranger = Api("NOBODY");
  auto denied = RunOn(ioc_, stranger->GetObject("media", "nope.ts"));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), kUnknownKeyText);
  for (const Error* kind : {&ErrNoSuchKey(), &ErrNoSuchBucket(), &ErrObjectNotFound()}) {
    EXPECT_FALSE(denied.error().Is(*kind));
  }
  auto denied_head = RunOn(ioc_, stranger->BucketExists("media"));
  ASSERT_FALSE(denied_head.ok());
  EXPECT_EQ(denied_head.error().Text(), "Access Denied.");
}

// A request signed once is reused only by the same client within the same second: a GET signed
// with a clock twenty minutes behind is refused, and the same GET once the clock is right is
// signed anew and answered; another client asking in the same second signs its own. A read of a
// range is that second's GET with the range added: refused and answered alike.
TEST_F(StoreTest, ASignedRequestIsReusedOnlyInItsSecondByItsClient) {
  auto api = Api();
  ASSERT_TRUE(RunOn(ioc_, api->PutObject("media", "rec/master.m3u8", "#EXTM3U")).ok());

  auto behind = std::make_shared<std::atomic<bool>>(true);
  auto skewed = Api("S3RVER", [behind] {
    return std::chrono::system_clock::now() - (behind->load() ? 20min : 0min);
  });
  domain::ReadRequest head_bytes;
  head_bytes.range = ByteRange{ByteRange::Kind::kFromTo, 0, 3};
  for (int i = 0; i < 2; ++i) {
    auto refused = RunOn(ioc_, skewed->GetObject("media", "rec/master.m3u8"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(),
              "The difference between the request time and the current time is too large.");
    auto range_refused =
        RunOn(ioc_, skewed->GetObjectStream("media", "rec/master.m3u8", 64, {}, head_bytes));
    ASSERT_FALSE(range_refused.ok());
    EXPECT_EQ(range_refused.error().Text(), refused.error().Text());
  }
  behind->store(false);
  auto range = RunOn(ioc_, skewed->GetObjectStream("media", "rec/master.m3u8", 64, {}, head_bytes));
  ASSERT_TRUE(range.ok()) << range.error().Text();
  ASSERT_NE(range.value().Body, nullptr);
  auto piece = RunOn(ioc_, range.value().Body->Read());
  ASSERT_TRUE(piece.ok()) << piece.error().Text();
  EXPECT_EQ(std::string(piece.value()), "#EXT");
  range.value().Body.reset();
  auto got = RunOn(ioc_, skewed->GetObject("media", "rec/master.m3u8"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value().Content, "#EXTM3U");

  auto stranger = Api("NOBODY");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunOn(ioc_, api->GetObject("media", "rec/master.m3u8")).ok());
    auto denied = RunOn(ioc_, stranger->GetObject("media", "rec/master.m3u8"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().Text(), kUnknownKeyText);
  }
}

TEST_F(StoreTest, PresignedUrlDownloadsAtOnceAndIsRefusedOnceExpired) {
  auto api = Api();
  ASSERT_TRUE(RunOn(ioc_, api->PutObject("media", "rec/hls/720p/s1.ts", "segment-bytes")).ok());

  auto url = api->PresignGetObject("media", "rec/hls/720p/s1.ts", 10s);
  ASSERT_TRUE(url.ok());
  // The closing "&" pins the number: 100 would not match.
  EXPECT_NE(url.value().find("X-Amz-Expires=10&"), std::string::npos);
  // %2F is an encoded slash of the credential scope. Api() sets no region, so dc1 comes from the
  // client itself.
  EXPECT_NE(url.value().find("%2Fdc1%2Fs3%2Faws4_request"), std::string::npos);
  EXPECT_EQ(Curl(url.value()), "segment-bytes 200");

  // Signed 11 seconds ago: past its 10 seconds.
  auto past = Api("S3RVER", [] { return std::chrono::system_clock::now() - 11s; });
  auto old = past->PresignGetObject("media", "rec/hls/720p/s1.ts", 10s);
  ASSERT_TRUE(old.ok());
  const std::string answer = Curl(old.value());
  EXPECT_NE(answer.find("Request has expired"), std::string::npos) << answer;
  // Curl() ends its result with a space and three digits, so the last four characters are the
  // status.
  EXPECT_EQ(answer.substr(answer.size() - 4), " 403");
}

TEST_F(StoreTest, MissingBucketStopsStartUp) {
  auto one = RunOn(
      ioc_, InitS3Client(s3rver_->Host(), "S3RVER", "S3RVER", "absent", false, false, "", ""));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Text(), "bucket absent does not exists");

  // Start-up reports the store that failed and its cause (never the keys of the store).
  auto all = RunOn(ioc_, InitS3Clients({Store("main", s3rver_->Host(), "media"),
                                        Store("other", s3rver_->Host(), "absent")}));
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Text(),
            "can't connect to additional s3: store other: bucket absent does not exists");
  EXPECT_EQ(all.error().Message(), "can't connect to additional s3");

  // An endpoint that does not answer at all stops start-up too.
  auto blocking = InitS3ClientsBlocking({Store("main", "127.0.0.1:1", "media")});
  ASSERT_FALSE(blocking.ok());
  EXPECT_TRUE(blocking.error().Text().starts_with("can't connect to additional s3: store main: "))
      << blocking.error().Text();

  auto empty = InitS3ClientsBlocking({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().List.empty());
}

TEST_F(StoreTest, StoresAreFoundByExactID) {
  auto blocking = InitS3ClientsBlocking(
      {Store("main", s3rver_->Host(), "media"), Store("archive", s3rver_->Host(), "archive")});
  ASSERT_TRUE(blocking.ok()) << blocking.error().Text();
  const S3Clients& clients = blocking.value();
  ASSERT_EQ(clients.List.size(), 2u);
  EXPECT_EQ(clients.List[0].ID, "main");  // the order given
  ASSERT_NE(clients.GetClientByID("main"), nullptr);
  EXPECT_EQ(clients.GetClientByID("main")->BucketName, "media");
  // Ids are case-sensitive, and the empty id below matches no store either.
  EXPECT_EQ(clients.GetClientByID("Archive"), nullptr);
  EXPECT_EQ(clients.GetClientByID(""), nullptr);
  EXPECT_EQ(S3Connections(clients).size(), 2u);
  // Connections of the finished start-up io_context were dropped; the clients work here.
  EXPECT_EQ(clients.List[1].Client->IdleConnections(), 0u);
  // The archive client is asked about "media": a client is not tied to its store's bucket, since
  // each call names the bucket.
  auto exists = RunOn(ioc_, clients.List[1].Client->BucketExists("media"));
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value());
  // The request above ran on ioc_ and may have left a connection in the pool, so TearDown has to
  // know these clients.
  for (const auto& c : clients.List) apis_.push_back(c.Client);
}

TEST_F(StoreTest, RepositoryOperations) {
  Repository repo(Clients());
  const Context ctx;
  // The size argument limits what is stored: 4 of the 6 bytes given.
  ASSERT_TRUE(RunOn(ioc_, repo.PutObject(ctx, "a/b.ts", "main", 4, "abcdef")).ok());
  auto obj = RunOn(ioc_, repo.GetObject(ctx, "a/b.ts", "main"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj.value().Content, "abcd");  // exactly `size` bytes were stored

  auto missing = RunOn(ioc_, repo.GetObject(ctx, "a/none.ts", "main"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(domain::ErrFileNotFound()));
  // The store's own message comes first and the file-not-found error is appended; Is() above still
  // recognises that error inside the combined one.
  EXPECT_EQ(missing.error().Text(), "The specified key does not exist.: file not found");
  // The same key lives in the main store only.
  EXPECT_FALSE(RunOn(ioc_, repo.GetObject(ctx, "a/b.ts", "archive")).ok());

  auto yes = RunOn(ioc_, repo.CheckObjectExists(ctx, "a/b.ts", "main"));
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(yes.value());
  auto no = RunOn(ioc_, repo.CheckObjectExists(ctx, "a/none.ts", "main"));
  // A missing object is a successful "false" here, unlike GetObject, which reports an error.
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(no.value());

  auto url = RunOn(ioc_, repo.GetPresignURL(ctx, "a/b.ts", "main"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(Curl(url.value()), "abcd 200");
  // No request is made for a presign: a missing object still gets a URL.
  EXPECT_TRUE(RunOn(ioc_, repo.GetPresignURL(ctx, "a/none.ts", "main")).ok());

  // A size larger than the content is an error: 10 bytes are announced and 5 given. The check
  // below makes sure that no object is left under the key.
  EXPECT_FALSE(RunOn(ioc_, repo.PutObject(ctx, "a/c.ts", "main", 10, "short")).ok());
  EXPECT_FALSE(RunOn(ioc_, repo.CheckObjectExists(ctx, "a/c.ts", "main")).value());
}

TEST_F(StoreTest, RepositoryErrorsForUnknownStoresAndRefusedRequests) {
  Repository repo(Clients());
  const Context ctx;
  EXPECT_EQ(RunOn(ioc_, repo.GetObject(ctx, "k", "Main")).error().Text(), "Error");
  EXPECT_FALSE(RunOn(ioc_, repo.GetObject(ctx, "k", "Main")).error().Is(domain::ErrFileNotFound()));
  EXPECT_EQ(RunOn(ioc_, repo.CheckObjectExists(ctx, "k", "Main")).error().Text(), "Error");
  EXPECT_EQ(RunOn(ioc_, repo.PutObject(ctx, "k", "Main", 1, "x")).error().Text(), "Error");
  EXPECT_EQ(RunOn(ioc_, repo.GetPresignURL(ctx, "k", "Main")).error().Text(), "Error");
  // Keys that name no object in the bucket are refused by every operation, before any request.
  for (const char* key : {"", "../other/k", "a//b", "/a", "a/./b", "a/"}) {
    const auto refused = [&](const Error& err) { return err.Is(domain::ErrInvalidKey()); };
    EXPECT_TRUE(refused(RunOn(ioc_, repo.GetObject(ctx, key, "main")).error())) << key;
    EXPECT_TRUE(refused(RunOn(ioc_, repo.OpenObject(ctx, key, "main", kWholeRead)).error())) << key;
    EXPECT_TRUE(refused(RunOn(ioc_, repo.CheckObjectExists(ctx, key, "main")).error())) << key;
    EXPECT_TRUE(refused(RunOn(ioc_, repo.PutObject(ctx, key, "main", 1, "x")).error())) << key;
    EXPECT_TRUE(refused(RunOn(ioc_, repo.GetPresignURL(ctx, key, "main")).error())) << key;
  }
  EXPECT_TRUE(repo.HasStore("main"));
  EXPECT_FALSE(repo.HasStore("Main"));

  // Wrong credentials: CheckObjectExists answers the error, not "missing".
  auto stranger = Api("NOBODY");
  S3Clients bad;
  bad.List.push_back(S3Client{"", stranger, "media", "main"});
  Repository bad_repo(std::move(bad));
  auto check = RunOn(ioc_, bad_repo.CheckObjectExists(ctx, "a/b.ts", "main"));
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().Text(), "Access Denied.");
}

// Reads an opened object's body to its end.
asio::awaitable<Result<std::string>> ReadAll(domain::ObjectBody& body) {
  std::string out;
  for (;;) {
    auto piece = co_await body.Next();
    if (!piece) co_return piece.error();
    // An empty piece marks the end of the body, so it can never stand for a gap in the data.
    if (piece->empty()) co_return out;
    // EXPECT, because the plain return inside an ASSERT is not allowed in a coroutine.
    EXPECT_LE(piece->size(), kStreamPieceSize);
    out.append(*piece);
  }
}

TEST_F(StoreTest, OpenedObjectsStreamAndOnlyAMissingKeyIsNotFound) {
  auto clients = Clients();
  Repository repo(clients);
  const Context ctx;
  const std::string content = RandomBytes(5 * kStreamPieceSize / 2);
  ASSERT_TRUE(RunOn(ioc_, repo.PutObject(ctx, "big.ts", "main", -1, content)).ok());
  auto opened = RunOn(ioc_, repo.OpenObject(ctx, "big.ts", "main", kWholeRead));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->Info.Size, static_cast<std::int64_t>(content.size()));
  auto read = RunOn(ioc_, ReadAll(*opened->Body));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(*read == content);

  // Whether a read failure is "file not found" (answered 404) or an outage (answered 500).
  std::string refused_host;
  {
    asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    refused_host = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  S3Options down;
  down.host = refused_host;
  down.access_key = down.secret_key = "S3RVER";
  down.connect_timeout = 1s;
  S3Clients odd;
  odd.List.push_back(S3Client{"", Api("NOBODY"), "media", "stranger"});
  odd.List.push_back(S3Client{"", std::make_shared<S3Api>(down), "media", "down"});
  odd.List.push_back(S3Client{"", clients.List.back().Client, "gone", "no-bucket"});
  Repository odd_repo(std::move(odd));
  struct Case {
    const char* store;
    const char* key;
    bool not_found;
  };
  const Case cases[] = {{"main", "absent.ts", true},
                        {"stranger", "big.ts", false},
                        {"down", "big.ts", false},
                        {"no-bucket", "big.ts", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    Repository& r = std::string_view(c.store) == "main" ? repo : odd_repo;
    auto whole = RunOn(ioc_, r.GetObject(ctx, c.key, c.store));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().Is(domain::ErrFileNotFound()), c.not_found) << whole.error().Text();
    auto streamed = RunOn(ioc_, r.OpenObject(ctx, c.key, c.store, kWholeRead));
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().Is(domain::ErrFileNotFound()), c.not_found)
        << streamed.error().Text();
  }
}

// A read's range and conditions go to the store; its answer is told apart by Info.Meta, and the
// body is exactly the bytes it names. A HEAD read decides from the object's HEAD and reads none.
TEST_F(StoreTest, ReadsOfARangeOrOnAConditionAnswerAsTheStoreDid) {
  Repository repo(Clients());
  const Context ctx;
  const std::string content = RandomBytes(3 * kStreamPieceSize);
  ASSERT_TRUE(RunOn(ioc_, repo.PutObject(ctx, "ranged.ts", "main", -1, content)).ok());
  auto whole = RunOn(ioc_, repo.OpenObject(ctx, "ranged.ts", "main", kWholeRead));
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  const std::string etag = whole->Info.Meta.ETag;
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(whole->Info.Meta.LastModified.empty());
  EXPECT_EQ(whole->Info.Meta.Outcome, domain::ReadOutcome::kWhole);
  const std::uint64_t n = content.size();
  using RK = ByteRange::Kind;
  using O = domain::ReadOutcome;
  struct Case {
    const char* name;
    domain::ReadRequest read;
    O outcome;
    std::uint64_t first, last;  // of a part
  };
  const Case cases[] = {
      {"from-to", {ByteRange{RK::kFromTo, 10, 99}}, O::kPartial, 10, 99},
      {"open", {ByteRange{RK::kFrom, n - 5, 0}}, O::kPartial, n - 5, n - 1},
      {"suffix", {ByteRange{RK::kSuffix, 0, 7}}, O::kPartial, n - 7, n - 1},
      {"past the end", {ByteRange{RK::kFrom, n, 0}}, O::kUnsatisfiable, 0, 0},
      {"not modified", {std::nullopt, etag}, O::kNotModified, 0, 0},
      {"modified", {std::nullopt, "\"other\""}, O::kWhole, 0, n - 1},
      {"head", {std::nullopt, "", "", true}, O::kWhole, 0, n - 1},
      {"head range", {ByteRange{RK::kSuffix, 0, 7}, "", "", true}, O::kPartial, n - 7, n - 1},
      {"head not modified", {std::nullopt, etag, "", true}, O::kNotModified, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = RunOn(ioc_, repo.OpenObject(ctx, "ranged.ts", "main", c.read));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    const auto& meta = opened->Info.Meta;
    EXPECT_EQ(meta.Outcome, c.outcome);
    if (c.outcome == O::kUnsatisfiable) {
      EXPECT_EQ(meta.TotalSize, static_cast<std::int64_t>(n));
    } else {
      EXPECT_EQ(meta.ETag, etag);
    }
    const bool has_bytes = c.outcome == O::kPartial || c.outcome == O::kWhole;
    if (c.outcome == O::kPartial) {
      EXPECT_EQ(meta.Span, (ByteSpan{c.first, c.last}));
      EXPECT_EQ(meta.TotalSize, static_cast<std::int64_t>(n));
    }
    const std::int64_t length = has_bytes ? static_cast<std::int64_t>(c.last - c.first + 1) : 0;
    EXPECT_EQ(opened->Info.Size, length);
    if (c.read.head || !has_bytes) {
      EXPECT_EQ(opened->Body, nullptr);
      continue;
    }
    auto read = RunOn(ioc_, ReadAll(*opened->Body));
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_TRUE(*read == content.substr(c.first, c.last - c.first + 1));
  }
}

TEST_F(StoreTest, ReadinessComponentRemembersSuccessForTenSeconds) {
  auto api = Api();
  std::vector<std::string> lines;
  std::mutex mu;
  auto logger =
      std::make_shared<logging::Logger>(logging::Logger::Options{.sink = [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      }});
  auto now = std::chrono::steady_clock::now();
  S3HealthCheckService check(
      api, obs::kStatusFail, logger, [&now] { return now; }, 500ms, "archive");
  EXPECT_EQ(check.Name(), "S3");
  EXPECT_EQ(check.ErrorStatus(), "FAIL");

  EXPECT_TRUE(RunOn(ioc_, check.Check()).ok());
  const auto opened = api->ConnectionsOpened();
  api->CloseIdleConnections();

  // Within 10 seconds the store is not contacted: even a stopped store reads as up.
  s3rver_->Stop();
  now += 9s;
  EXPECT_TRUE(RunOn(ioc_, check.Check()).ok());
  EXPECT_EQ(api->ConnectionsOpened(), opened);
  EXPECT_TRUE(lines.empty());

  now += 2s;
  auto failed = RunOn(ioc_, check.Check());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "s3 connection failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"logger\":\"HealthCheck\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"msg\":\"s3 connection failed\""), std::string::npos) << lines[0];
  // The line says which store failed and why; the answer's text stays fixed.
  EXPECT_NE(lines[0].find("\"s3_id\":\"archive\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"error\":\""), std::string::npos) << lines[0];

  S3HealthCheckService uninitialized(nullptr, obs::kStatusFail, logger);
  EXPECT_TRUE(RunOn(ioc_, uninitialized.Check()).error().Is(obs::ErrComponentNotInitialized()));
}

// Both checks run at once: the second starts while the first waits for the store.
asio::awaitable<std::pair<Status, Status>> TwoChecks(obs::MonitoredService& check) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both awaitables concurrently and resumes once both have finished, giving
  // both results.
  auto [a, b] = co_await (check.Check() && check.Check());
  co_return std::pair{a, b};
}

TEST_F(StoreTest, OverlappingChecksShareOneProbe) {
  auto api = Api();
  auto components = NewS3HealthComponents({api, api}, logging::Logger::Discard());
  // One component for each entry, even when the same client is given twice.
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0]->ErrorStatus(), "FAIL");

  auto [a, b] = RunOn(ioc_, TwoChecks(*components[0]));
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(b.ok());
  // Two probes at the same time would have needed two connections, because the first is busy until
  // its answer arrives.
  EXPECT_EQ(api->ConnectionsOpened(), 1u);
}

TEST_F(StoreTest, FileInteractorKeepsLocalCopiesOfCloudFiles) {
  auto repo = std::make_shared<Repository>(Clients());
  auto gate = std::make_shared<fakes::FakeMediaGate>();
  // The fake gate plays the peer that holds the file and counts downloads. The text is 8 + 17 = 25
  // bytes long, the size expected below.
  gate->AddFile("rec/hls/720p/index.m3u8", "main", "#EXTM3U\n#EXT-X-VERSION:3\n");
  domain::FileInteractor files(nullptr, gate, repo, logging::Logger::Discard());
  const Context ctx;

  // The last argument asks for a local copy, which is stored under "cache/" plus the path.
  auto first = RunOn(ioc_, files.GetCloudFile(ctx, "rec/hls/720p/index.m3u8",
                                              "rec/hls/720p/index.m3u8", "main", true));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first.value().FileContent, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(gate->Downloads(), 1);

  // The copy task goes on beside the requests run here. The test store may show an object
  // while its upload is still being written, so wait for the whole copy.
  Result<domain::StoredObject> copy = Error("not yet");
  for (int i = 0; i < 100; ++i) {
    copy = RunOn(ioc_, repo->GetObject(ctx, "cache/rec/hls/720p/index.m3u8", "main"));
    if (copy.ok() && copy.value().Content.size() == 25) break;
    // Sleeping blocks the thread that runs ioc_, so the copy advances during the next request and
    // not here. The pauses add up to 2 seconds at most.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.value().Content, "#EXTM3U\n#EXT-X-VERSION:3\n");

  auto second = RunOn(ioc_, files.GetCloudFile(ctx, "rec/hls/720p/index.m3u8",
                                               "rec/hls/720p/index.m3u8", "main", true));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().FileContent, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(second.value().FileName, "index.m3u8");
  EXPECT_EQ(second.value().FileSize, 25);
  // Still one download: the second answer came from the stored copy.
  EXPECT_EQ(gate->Downloads(), 1);

  // Without the flag the peer is always asked and nothing is stored.
  gate->AddFile("rec/hls/720p/s1.ts", "main", "seg");
  ASSERT_TRUE(RunOn(ioc_, files.GetCloudFile(ctx, "rec/hls/720p/s1.ts", "rec/hls/720p/s1.ts",
                                             "main", false))
                  .ok());
  EXPECT_EQ(gate->Downloads(), 2);
  EXPECT_FALSE(
      RunOn(ioc_, repo->CheckObjectExists(ctx, "cache/rec/hls/720p/s1.ts", "main")).value());
}

TEST(StoreTlsTest, CertificateChecksAreSkippedExactlyWhenAsked) {
  std::string error;
  // The certificate is self-signed, so no trusted authority vouches for it and a client that
  // verifies must refuse it.
  auto s3rver = S3rverProcess::Start({"media"}, &error, /*tls=*/true);
  ASSERT_TRUE(s3rver) << error;
  asio::io_context ioc;

  auto verified =
      RunOn(ioc, InitS3Client(s3rver->Host(), "S3RVER", "S3RVER", "media", true, false, "", ""));
  ASSERT_FALSE(verified.ok());
  EXPECT_NE(verified.error().Text().find("certificate verify failed"), std::string::npos)
      << verified.error().Text();

  auto skipped =
      RunOn(ioc, InitS3Client(s3rver->Host(), "S3RVER", "S3RVER", "media", true, true, "", ""));
  ASSERT_TRUE(skipped.ok()) << skipped.error().Text();
  auto api = skipped.value();
  ASSERT_TRUE(RunOn(ioc, api->PutObject("media", "rec/k.ts", "over tls")).ok());
  auto got = RunOn(ioc, api->GetObject("media", "rec/k.ts"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value().Content, "over tls");
  // The bucket check made at start-up, the PUT and the GET shared a single TLS connection.
  EXPECT_EQ(api->ConnectionsOpened(), 1u);
  auto url = api->PresignGetObject("media", "rec/k.ts", 10s);
  ASSERT_TRUE(url.ok());
  // rfind with position 0 tests for a prefix: the URL has to start with https, the host and port,
  // then the bucket and the key as path parts.
  EXPECT_EQ(url.value().rfind("https://" + s3rver->Host() + "/media/rec/k.ts?", 0), 0u);
  // There is no fixture and so no TearDown here; the pool is emptied by hand while ioc still
  // exists.
  api->CloseIdleConnections();
}

}  // namespace
}  // namespace md::storage
