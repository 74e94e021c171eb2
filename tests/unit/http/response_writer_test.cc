#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace md::http {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;
using namespace std::chrono_literals;

using Handler = Task<Status> (*)(SessionWriter&);

// One answer as a handler writes it, and the exact bytes the client must get.
struct Answer {
  const char* name;
  std::size_t write_slice;
  Handler handler;
  std::string wire;
};

Task<Status> Whole(SessionWriter& w) {
  w.Header().Set("Date", "D");
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", "11");
  co_await w.WriteHeader(200);
  co_return co_await w.Write("hello world");
}

// The same answer in one step, as whole answers are written.
Task<Status> WholeAtOnce(SessionWriter& w) {
  w.Header().Set("Date", "D");
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", "11");
  co_return co_await w.WriteWhole(200, "hello world");
}

Task<Status> NoBody(SessionWriter& w) {
  w.Header().Set("Date", "D");
  co_return co_await w.WriteHeader(201);
}

// A CR or LF a handler puts in a field becomes a blank: it cannot start a field of its own.
Task<Status> LineBreaks(SessionWriter& w) {
  w.Header().Set("Date", "D");
  w.Header().Set("X-Note", "one\r\nSet-Cookie: two");
  w.Header().Set("X-Bad\nName", "v");
  co_return co_await w.WriteHeader(204);
}

// Pieces larger than a slice: each piece takes several writes, and the last chunk one more.
Task<Status> Streamed(SessionWriter& w) {
  w.Header().Set("Date", "D");
  for (std::string_view piece : {"hello ", "streamed world"}) {
    if (auto st = co_await w.Write(piece); !st.ok()) co_return st;
  }
  co_return Ok();
}

// What one run of a handler, then Finish as the session calls it, left behind.
struct Outcome {
  Status status;  // the handler's, else Finish's
  bool must_close = false;
  bool cancelled = false;
  Status write_after;   // a Write once the answer ended
  Status finish_after;  // and another Finish
};

// Fails the answer's n-th write on the connection, for every n until the answer gets through
// whole. A failure must be reported, close the connection, raise the request's cancel signal and
// leave the client with a strict prefix of the answer; nothing written afterwards may succeed.
TEST(ResponseWriter, FailureAtEveryWriteEndsCleanly) {
  const Answer answers[] = {
      {"whole", 256 * 1024, Whole,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
       "hello world"},
      {"whole at once", 256 * 1024, WholeAtOnce,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
       "hello world"},
      {"no body", 256 * 1024, NoBody,
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks in fields", 256 * 1024, LineBreaks,
       "HTTP/1.1 204 No Content\r\nDate: D\r\nX-Note: one  Set-Cookie: two\r\nX-Bad Name: "
       "v\r\n\r\n"},
      {"streamed", 4, Streamed,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\nhello \r\ne\r\nstreamed world\r\n0\r\n\r\n"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    std::size_t failures = 0;
    bool whole = false;
    for (std::size_t n = 0; n < 200 && !whole; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n));
      asio::io_context ioc;
      test::fail_count fc(n);
      test::stream server(ioc, fc);
      test::stream client(ioc);
      server.connect(client);
      server.write_size(16);  // every write of the answer takes several steps
      auto cancel = std::make_shared<CancelSignal>();
      StreamSink<test::stream> sink(server, 1s);
      SessionWriter w(sink, a.write_slice, false, false, true, cancel.get());

      std::optional<Outcome> out;
      auto run = [&]() -> Task<void> {
        Outcome o;
        o.status = co_await a.handler(w);
        if (o.status.ok()) o.status = co_await w.Finish();
        o.must_close = w.MustClose();
        o.cancelled = cancel->Cancelled();
        const std::size_t before = client.str().size();
        if (!o.status.ok()) {
          o.write_after = co_await w.Write("more");
          o.finish_after = co_await w.Finish();
          EXPECT_EQ(client.str().size(), before) << "bytes sent after the failure";
        }
        out = std::move(o);
      };
      asio::co_spawn(ioc, run(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
      ioc.run_for(5s);
      ASSERT_TRUE(out.has_value()) << "the answer did not end";
      const std::string got = client.str();

      if (out->status.ok()) {
        whole = true;
        EXPECT_EQ(got, a.wire);
        EXPECT_FALSE(out->must_close);
        EXPECT_FALSE(out->cancelled);
        continue;
      }
      ++failures;
      EXPECT_NE(out->status.error().Text().find("http: write: "), std::string::npos)
          << out->status.error().Text();
      EXPECT_TRUE(out->must_close);
      EXPECT_TRUE(out->cancelled);
      EXPECT_LT(got.size(), a.wire.size());
      EXPECT_TRUE(a.wire.starts_with(got)) << got;
      EXPECT_FALSE(out->write_after.ok());
      EXPECT_FALSE(out->finish_after.ok());
    }
    EXPECT_TRUE(whole) << "the answer never got through";
    // The first step fails for n = 0 and n = 1 alike; more failures mean more steps were tried.
    EXPECT_GT(failures, a.wire.size() / 16) << "fewer steps than the write size implies";
  }
}

// A socket the body's bytes come from, as a store's connection offers it.
// Asked to (for a client that takes no gzip), the writer names Accept-Encoding in Vary only on
// answers of a type that is compressed for the clients that take gzip.
TEST(ResponseWriter, VaryOnCompressibleTypesOnly) {
  for (const auto& [type, vary] : {std::pair{"text/vtt", true}, std::pair{"video/mp2t", false},
                                   std::pair{"application/json; charset=UTF-8", true}}) {
    SCOPED_TRACE(type);
    asio::io_context ioc;
    test::stream server(ioc);
    test::stream client(ioc);
    server.connect(client);
    StreamSink<test::stream> sink(server, 1s);
    SessionWriter w(sink, 256 * 1024, false, false, true, nullptr);
    w.VaryOnCompressibleType();
    auto run = [&]() -> Task<void> {
      w.Header().Set("Content-Type", type);
      co_await w.Write("x");
      co_await w.Finish();
    };
    asio::co_spawn(ioc, run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(5s);
    EXPECT_EQ(client.str().find("\r\nVary: Accept-Encoding\r\n") != std::string::npos, vary)
        << client.str();
  }
}

class SourceEnd final : public SpliceEnd {
 public:
  explicit SourceEnd(asio::ip::tcp::socket& s) : s_(s) {}
  int Descriptor() const override { return s_.native_handle(); }
  Task<Status> WaitReady() override {
    co_return co_await WaitReadyWithin(s_, asio::socket_base::wait_read, 2s);
  }
  void Moved(std::size_t) override {}
  Error Failed(std::string_view why) override { return Error(std::string(why)); }

 private:
  asio::ip::tcp::socket& s_;
};

// The rest of a body of declared length moved by the kernel counts as written: the answer ends
// complete and the connection stays open. Any other count of bytes, or a connection that is no
// plain socket, is refused, and the handler writes by hand.
TEST(ResponseWriter, ASplicedBodyCountsAsWritten) {
  using asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream server(acceptor.accept());
  tcp::socket store_far(ioc);
  store_far.connect(acceptor.local_endpoint());
  tcp::socket store(acceptor.accept());
  store.non_blocking(true);
  asio::write(store_far, asio::buffer(std::string("world")));

  StreamSink<boost::beast::tcp_stream> sink(server, 1s);
  SessionWriter w(sink, 256 * 1024, false, false, true, nullptr);
  std::optional<Status> done;
  auto run = [&]() -> Task<void> {
    w.Header().Set("Date", "D");
    w.Header().Set("Content-Length", "11");
    co_await w.Write("hello ");
    auto refused = co_await w.OpenSplice(4);
    EXPECT_TRUE(refused && *refused == nullptr);
    auto gate = co_await w.OpenSplice(5);
    EXPECT_TRUE(gate && *gate != nullptr);
    SourceEnd source(store);
    auto moved = co_await SpliceBytes(source, **gate, 5);
    EXPECT_TRUE(moved.status.ok());
    done = co_await w.Finish();
  };
  asio::co_spawn(ioc, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(5s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok());
  EXPECT_FALSE(w.MustClose());
  EXPECT_EQ(w.Size(), 11);
  const std::string wire = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 11\r\n\r\nhello world";
  std::string got(wire.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, wire);

  // A test stream stands for a connection that is no plain socket (TLS).
  test::stream other(ioc);
  StreamSink<test::stream> other_sink(other, 1s);
  SessionWriter other_writer(other_sink, 1024, false, false, true, nullptr);
  other_writer.Header().Set("Content-Length", "5");
  std::optional<Result<SpliceEnd*>> none;
  asio::co_spawn(
      ioc, [&]() -> Task<void> { none = co_await other_writer.OpenSplice(5); }, asio::detached);
  ioc.restart();
  ioc.run_for(1s);
  ASSERT_TRUE(none.has_value() && *none);
  EXPECT_EQ(**none, nullptr);
}

// A client that takes a few bytes often enough for every single wait to end in time, but a slice
// far slower than the limit, is cut on the splice path as a buffered write of the slice would be.
TEST(ResponseWriter, ASplicedSliceTakenTooSlowlyFails) {
  using asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  boost::beast::tcp_stream server(acceptor.accept());
  server.socket().set_option(asio::socket_base::send_buffer_size(4096));
  tcp::socket store_far(ioc);
  store_far.connect(acceptor.local_endpoint());
  tcp::socket store(acceptor.accept());
  store.non_blocking(true);

  constexpr std::size_t kBody = 4 << 20;
  std::atomic<bool> stop{false};
  // The store has the whole body at once; the client reads 1 KiB every 20 ms (about 50 KiB/s).
  std::thread feeder([&] {
    const std::string body(kBody, 'x');
    boost::system::error_code ec;
    asio::write(store_far, asio::buffer(body), ec);
  });
  std::thread reader([&] {
    char buf[1024];
    boost::system::error_code ec;
    while (!stop) {
      if (client.read_some(asio::buffer(buf), ec) == 0 || ec) break;
      std::this_thread::sleep_for(20ms);
    }
  });

  StreamSink<boost::beast::tcp_stream> sink(server, 300ms, 64 * 1024);
  SessionWriter w(sink, 64 * 1024, false, false, true, nullptr);
  std::optional<SpliceOutcome> moved;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  auto run = [&]() -> Task<void> {
    w.Header().Set("Content-Length", std::to_string(kBody));
    auto gate = co_await w.OpenSplice(kBody);
    EXPECT_TRUE(gate && *gate != nullptr);
    SourceEnd source(store);
    moved = co_await SpliceBytes(source, **gate, kBody);
    took = std::chrono::steady_clock::now() - started;
  };
  asio::co_spawn(ioc, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(20s);
  stop = true;
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_both, ec);
  store_far.shutdown(tcp::socket::shutdown_both, ec);
  store.close(ec);
  server.socket().close(ec);
  reader.join();
  feeder.join();
  ASSERT_TRUE(moved.has_value()) << "the transfer went on for 20 s";
  EXPECT_FALSE(moved->status.ok());
  EXPECT_FALSE(moved->source_failed);
  EXPECT_EQ(moved->status.error().Text(), "http: write: i/o timeout");
  EXPECT_TRUE(w.MustClose());
  // A 64 KiB slice at 50 KiB/s takes over a second; the first one over its 300 ms of waits fails.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace md::http
