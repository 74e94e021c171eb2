/*
 * Serves diagnostic pages about the process over a small HTTP listener with its own thread. Listen
 * opens the socket, queues AcceptLoop on the io_context and starts the thread that runs it; each
 * accepted connection becomes a Session coroutine on that same thread. Session reads requests, has
 * RenderDebugPage build the answer from the process figures and writes it back. Destroying the
 * PprofServer stops the io_context and joins the thread.
 */
#include "obs/pprof.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "obs/process_figures.h"

namespace md::obs {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kText = "text/plain; charset=utf-8";

// Gives the string as a JSON literal, quotes and escapes included, so an argument with a quote or
// backslash cannot break the document Vars builds.
std::string Json(std::string_view s) {
  return boost::json::serialize(boost::json::string(s));
}

// Formats whole seconds, dropping the fraction: 0.9 gives 1970-01-01T00:00:00Z. gmtime_r fills a
// local tm, where gmtime would use a buffer shared between threads.
std::string Utc(double epoch_seconds) {
  const auto secs = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Vars() {
  std::string cmdline;
  for (const auto& arg : CommandLine()) {
    if (!cmdline.empty()) cmdline += ",";
    cmdline += Json(arg);
  }
  const std::string status = ReadProcFile("/proc/self/status");
  // With /proc/self/stat unreadable the figures from it read 0 and the page is still served.
  const ProcessStat stat = ReadProcessStat().value_or(ProcessStat{});
  // The kernel gives the start relative to boot, so the two are added: boot at 1700000000 and a
  // start 12.5 s later give 1700000012.5.
  const double start = static_cast<double>(BootTime()) + stat.start_seconds_after_boot;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Doubled braces are literal ones to fmt. The uptime is held at 0 or more, because the system
  // clock can be set back behind the computed start.
  return fmt::format(
      "{{\"cmdline\":[{}],\"memstats\":{{\"rss_bytes\":{},\"rss_peak_bytes\":{},"
      "\"vm_size_bytes\":{},\"vm_peak_bytes\":{}}},\"threads\":{},\"open_fds\":{},"
      "\"cpu_user_seconds\":{:.2f},\"cpu_system_seconds\":{:.2f},\"start_time\":\"{}\","
      "\"uptime_seconds\":{:.2f}}}\n",
      cmdline, StatusValue(status, "VmRSS"), StatusValue(status, "VmHWM"),
      StatusValue(status, "VmSize"), StatusValue(status, "VmPeak"), StatusValue(status, "Threads"),
      OpenFds(), stat.user_cpu_seconds, stat.system_cpu_seconds, Utc(start),
      std::max(0.0, now - start));
}

constexpr const char* kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>Diagnostic pages of this process. CPU and heap profiles are not built in: take them with
external tools (perf, heaptrack) attached to the process.</p>
<ul>
<li><a href="cmdline">cmdline</a>: the command line, arguments separated by NUL</li>
<li><a href="status">status</a>: /proc/self/status (memory, threads, signals)</li>
<li><a href="maps">maps</a>: /proc/self/maps (mapped memory regions)</li>
<li><a href="/debug/vars">/debug/vars</a>: process figures as JSON</li>
</ul>
</body>
</html>
)";

DebugPage Text(int status, std::string body) {
  return {status, kText, std::move(body), {}};
}

}  // namespace

DebugPage RenderDebugPage(std::string_view target) {
  // Without a '?' find returns npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/debug/vars") return {200, "application/json; charset=utf-8", Vars(), {}};
  // The index uses relative links such as "maps", which resolve under /debug/pprof/ only if the
  // page's own address ends in a slash; hence the redirect.
  if (path == "/debug/pprof") return {301, kText, "", "/debug/pprof/"};
  constexpr std::string_view kPrefix = "/debug/pprof/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return Text(404, "404 page not found\n");
  const std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) return {200, "text/html; charset=utf-8", kIndex, {}};
  if (name == "cmdline") {
    std::string body;
    for (const auto& arg : CommandLine()) {
      // The NUL goes between arguments, with none after the last: "a" and "b" give three bytes.
      if (!body.empty()) body.push_back('\0');
      body += arg;
    }
    return Text(200, std::move(body));
  }
  if (name == "status") return Text(200, ReadProcFile("/proc/self/status"));
  if (name == "maps") return Text(200, ReadProcFile("/proc/self/maps"));
  return Text(501, fmt::format("profile \"{}\" is not available: CPU and heap profiling of this "
                               "runtime is done with external tools (perf, heaptrack)\n",
                               name));
}

// The context runs on one thread, so the accept loop and the sessions need no locks among
// themselves. ioc is declared before the acceptor because the acceptor is built on it and must be
// destroyed first.
struct PprofServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Serves one connection, request after request, until a read or write fails or keep-alive ends.
  // The buffer lives outside the loop because a read may already have taken in bytes of the next
  // request.
  static asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      // One limit of 30 s covers waiting for a request, reading it and writing the answer; it is
      // set anew for each request.
      stream.expires_after(std::chrono::seconds(30));
      bhttp::request<bhttp::string_body> req;
      auto [rec, rn] =
          co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      const DebugPage page = RenderDebugPage(req.target());
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(page.status),
                                              req.version()};
      res.set(bhttp::field::content_type, page.content_type);
      res.set("X-Content-Type-Options", "nosniff");
      if (!page.location.empty()) res.set(bhttp::field::location, page.location);
      res.body() = page.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      // An answer to HEAD carries the length a GET would have had, but no body. The size is taken
      // before the clear and set again after it.
      if (req.method() == bhttp::verb::head) {
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
      }
      auto [wec, wn] =
          co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Accepts connections until the accept is cancelled. Sessions are spawned detached, so a slow
  // client does not keep the loop from the next accept.
  asio::awaitable<void> AcceptLoop() {
    asio::steady_timer backoff(ioc);
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little and go on.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(ioc, Session(std::move(socket)), asio::detached);
    }
  }
};

PprofServer::PprofServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PprofServer::~PprofServer() {
  // The pending accept would keep run() going, so the context has to be stopped before the join.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket itself, which gives the real port when Listen was called with 0. If the query
// fails the result is 0.
std::uint16_t PprofServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<std::unique_ptr<PprofServer>> PprofServer::Listen(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  // ":port": every interface, IPv6 and IPv4 on one socket where the host has IPv6.
  impl->acceptor.open(tcp::v6(), ec);
  if (!ec) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  // Taken when either the IPv6 open or the dual-stack option failed. The acceptor is closed first,
  // since an open one cannot be opened again.
  if (ec) {
    beast::error_code close_ec;
    impl->acceptor.close(close_ec);
    ec.clear();
    impl->acceptor.open(tcp::v4(), ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
  }
  // Must precede bind to have an effect. It lets a restarted process take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen tcp :{}: {}", port, ec.message()));
  // The thread and the coroutine keep this plain pointer; moving the unique_ptr below does not
  // move the Impl itself.
  Impl* raw = impl.get();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(raw->ioc, raw->AcceptLoop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::make_unique<PprofServer>(std::move(impl));
}

std::unique_ptr<PprofServer> StartPprof(bool enabled, std::uint16_t port,
                                        const std::function<void(std::string_view)>& plain_log) {
  if (!enabled) return nullptr;
  auto server = PprofServer::Listen(port);
  if (!server) {
    // The reason is not part of the line.
    plain_log("error start pprof");
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace md::obs
