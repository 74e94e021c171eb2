// The HTTP front, from the bytes a client sends: one loopback connection per input into the real
// session, router, global and access middlewares and media handler, with in-memory fakes behind
// them (files, peers, users). The bytes are written, the server runs until it waits for more, then
// the client half-closes and reads whatever comes back. Any answer is fine; a crash, a sanitizer
// report or a connection that does not end is a finding.

#include <prometheus/registry.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/access.h"
#include "api/errors.h"
#include "api/routes.h"
#include "api/server.h"
#include "domain/cache.h"
#include "fakes/fake_api_adapter.h"
#include "fakes/fake_data.h"
#include "fakes/fake_file.h"
#include "fakes/fake_media_gate.h"
#include "fakes/fake_user_service.h"
#include "http/session.h"
#include "logging/logger.h"
#include "media/handler.h"
#include "obs/metrics.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace md;

constexpr const char* kRecordID = "5b0d7c1e-9a52-4c55-9d0f-0f4c1b2a3d4e";
constexpr const char* kStore = "store1";
// A connection that has not ended after this long, with every wait of the server cut short, hangs.
constexpr auto kHang = std::chrono::seconds(10);

// The service as the application wires it, over fakes; one per process.
struct Service {
  Service() {
    file->Put(kStore, "rec/hls/master_playlist.m3u8",
              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\n720p.m3u8\n");
    file->Put(kStore, "rec/hls/720p.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\n");
    file->Put(kStore, "rec/hls/720p/segment_001.ts", std::string(3000, 'G'));
    file->Put(kStore, "records/r1/poster.jpg", "JPEG");
    file->Put(kStore, "records/r1/sub/ru.vtt", "WEBVTT\n");
    file->Put(kStore, "records/r1/asr/speech_to_text.json",
              R"({"data":[{"dttm_start":"0:00:01","dttm_end":"0:00:02","text":"a"}]})");
    for (const char* size : {"32", "64", "128", "148", "296", "360", "720", "1080"}) {
      file->Put("images", std::string("img/") + size + ".jpg", size);
    }
    gate->AddFile("rec/hls/720p/segment_001.ts", kStore, "CLOUD");

    domain::RecordFile row;
    row.ID = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
    row.RecordID = *Uuid::Parse(kRecordID);
    row.FileData =
        R"({"s3_id":"store1","path":"rec/hls","subtitles":"records/r1/sub","subtitles_json":)"
        R"("records/r1/asr/speech_to_text.json","sprites":"records/r1","1080":{"status":"done"}})";
    api->record_file = row;
    domain::Record record;
    record.ID = kRecordID;
    record.S3DirPath = "records/r1";
    record.HlsEncKey = "000102030405060708090a0b0c0d0e0f";
    data->record = record;
    api->record = record;
    std::string image = R"({"s3_id":"images","file_path":"img/1080.jpg","derivatives":{)";
    for (const char* size : {"32", "64", "128", "148", "296", "360", "720"}) {
      image += std::string("\"") + size + R"(":{"file_path":"img/)" + size + R"(.jpg","size":2},)";
    }
    image += R"("1080":{"file_path":"img/1080.jpg","size":4}}})";
    data->image = domain::BaseImage{*Uuid::Parse("22222222-2222-4333-8444-555555555555"), image};
    domain::Playlist playlist;
    playlist.ID = *Uuid::Parse("33333333-2222-4333-8444-555555555555");
    data->playlist = playlist;
    domain::User user;
    user.ID = *Uuid::Parse("0a1b2c3d-0000-4000-8000-000000000001");
    users->user = user;
    api->user_by_token = user.ID;

    // Every line is formatted (the request log sees the fuzzed headers) and dropped.
    logging::Logger::Options log_options;
    log_options.level = logging::Level::kDebug;
    log_options.sink = [](std::string_view) {};
    auto logger = std::make_shared<const logging::Logger>(std::move(log_options));
    auto log_config = std::make_shared<logging::Config>();
    log_config->RequestIDFieldName = "X-Request-Id";
    log_config->ServiceName = "media-delivery";
    auto service_logger = std::make_shared<logging::ServiceLogger>(logger, log_config);

    auto registry = std::make_shared<prometheus::Registry>();
    media::HandlerOptions options;
    options.delivery_mode = media::DeliveryMode::kProxy;
    options.download_limit_rate = 1;
    options.request_time = obs::RegisterMetrics(*registry).value();
    options.cache = cache;
    options.hls_grpc_client = gate;
    options.user_service = users;
    options.counter_reset_period = std::chrono::nanoseconds(0);
    // Paced answers are sent at once: only the pieces matter here, not the time.
    options.pacing_wait = [](std::chrono::nanoseconds) -> http::Task<void> { co_return; };
    auto errors = std::make_shared<const api::ErrorService>();
    auto made = media::Handler::New(logger, errors, file, 1000, data, api, std::move(options));
    if (!made.ok()) std::abort();
    handler = std::move(made).value();

    api::Server::Options server_options;
    server_options.runtime = std::make_shared<http::Runtime>(1);
    server_options.registry = registry;
    server_options.panic_log = [](std::string_view) {};
    server = api::Server::New(service_logger, errors, handler, api::UserMiddlewareOf(api), users,
                              api::ListenOptions{}, {}, std::move(server_options));
    api::AddRoutes(server->Router(),
                   api::RouteDeps{handler, api::UserMiddlewareOf(api), users, errors, logger});
    server->Router().Seal();

    auto s = http::SessionShared::New();
    http::Router* router = &server->Router();
    s->handler = [router](http::Exchange& ex) { return router->Serve(ex); };
    s->limits.header_limit = 8 * 1024;
    s->limits.body_limit = 64 * 1024;
    s->limits.header_timeout = std::chrono::seconds(1);
    s->limits.idle_timeout = std::chrono::seconds(1);
    s->limits.write_timeout = std::chrono::seconds(1);
    s->limits.write_slice = 1024;
    shared = std::move(s);

    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
  }

  // Each input starts from the same state: nothing counted, cached or remembered by the fakes.
  void Forget() {
    handler->Downloads().Reset();
    cache->Flush();
    file->calls.clear();
    data->record_access_calls.clear();
    data->channel_access_calls.clear();
    data->get_record_calls.clear();
    data->image_calls.clear();
    data->playlist_calls.clear();
    api->tokens.clear();
    api->record_file_calls.clear();
    api->ad_banner_calls.clear();
    users->asked.clear();
  }

  std::shared_ptr<fakes::FakeFile> file = std::make_shared<fakes::FakeFile>();
  std::shared_ptr<fakes::FakeData> data = std::make_shared<fakes::FakeData>();
  std::shared_ptr<fakes::FakeApiAdapter> api = std::make_shared<fakes::FakeApiAdapter>();
  std::shared_ptr<fakes::FakeUserService> users = std::make_shared<fakes::FakeUserService>();
  std::shared_ptr<fakes::FakeMediaGate> gate = std::make_shared<fakes::FakeMediaGate>();
  std::shared_ptr<domain::Cache> cache =
      std::make_shared<domain::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0),
                                      [] { return std::int64_t{1'700'000'000'000'000'000}; });
  std::shared_ptr<media::Handler> handler;
  std::unique_ptr<api::Server> server;
  std::shared_ptr<const http::SessionShared> shared;
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// Reads the answers until the server closes; they are not checked, but shown on standard error
// when FUZZ_HTTP_ECHO is set (to see what a replayed input got).
http::Task<void> Drain(tcp::socket& socket) {
  static const bool echo = std::getenv("FUZZ_HTTP_ECHO") != nullptr;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (echo) std::fwrite(buf, 1, n, stderr);
  }
}

// A harness fault (not a finding in the service): say what failed and stop.
void Check(const boost::system::error_code& ec, const char* what) {
  if (!ec) return;
  std::fprintf(stderr, "fuzz_http: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

// Runs the context until `done`, restarting it whenever it ran out of work on the way.
template <class Done>
void RunUntil(asio::io_context& io, Done done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = new Service();
  Service& s = *service;
  s.Forget();
  s.io.restart();

  // Every step runs on the context (no blocking call that a signal of the fuzzer could interrupt).
  tcp::socket client(s.io);
  http::ConnectionSocket server(s.io);
  std::optional<boost::system::error_code> accepted, connected, written;
  s.acceptor.async_accept(server, [&](boost::system::error_code ec) { accepted = ec; });
  client.async_connect(s.acceptor.local_endpoint(),
                       [&](boost::system::error_code ec) { connected = ec; });
  RunUntil(s.io, [&] { return accepted && connected; });
  Check(*accepted, "accept");
  Check(*connected, "connect");
  // As the listener does: without it, answers written in pieces wait for delayed acknowledgements.
  server.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));

  // The connection holds its place until it is closed, whether a coroutine serves it or it waits
  // parked for its next request (then a fresh coroutine serves that one).
  const std::size_t open_before = s.shared->Open();
  asio::co_spawn(
      s.io, http::RunPlain(std::move(server), *http::ConnectionRef::Admit(*s.shared, SIZE_MAX)),
      [&](std::exception_ptr e) {
        if (e) std::abort();  // nothing may escape a connection
      });
  bool drained = false;
  asio::co_spawn(s.io, Drain(client), [&](std::exception_ptr) { drained = true; });
  asio::async_write(client, asio::buffer(data, size),
                    [&](boost::system::error_code ec, std::size_t) { written = ec; });
  // Let the server take in everything and answer what it can before the client half-closes, so
  // that a complete request is served rather than cancelled as abandoned.
  RunUntil(s.io, [&] { return written.has_value(); });
  s.io.restart();
  while (s.io.poll() > 0) {
  }
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  const auto ended = [&] { return drained && s.shared->Open() == open_before; };
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    if (s.io.stopped()) s.io.restart();
    s.io.run_one_for(std::chrono::milliseconds(100));
  }
  if (!ended()) {
    std::fprintf(stderr, "the connection did not end within %lld s\n",
                 static_cast<long long>(kHang.count()));
    std::abort();
  }
  return 0;
}
