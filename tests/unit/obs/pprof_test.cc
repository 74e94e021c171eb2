/*
 * Checks the debug pages at two levels. RenderDebugPage is called directly for status, content
 * type, body and redirects, with the test process itself as the subject. Then StartPprof opens a
 * real server on loopback, and Fetch talks to it over a plain socket, so that status line, headers
 * and the missing HEAD body are seen as raw text.
 */
#include "obs/pprof.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace md::obs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One HTTP/1.0 exchange with 127.0.0.1:port; the whole answer as text.
std::string Fetch(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The server test compares against this text to prove that a stopped server has closed its
    // port.
    return "connect failed";
  }
  [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[4096];
  // Reads until the peer closes the connection, which marks the end of an HTTP/1.0 answer. A
  // server that kept the connection open would hang the test here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

TEST(DebugPageTest, Pages) {
  const auto vars = RenderDebugPage("/debug/vars");
  EXPECT_EQ(vars.status, 200);
  EXPECT_EQ(vars.content_type, "application/json; charset=utf-8");
  const auto json = boost::json::parse(vars.body).as_object();
  EXPECT_FALSE(json.at("cmdline").as_array().empty());
  EXPECT_GT(json.at("memstats").at("rss_bytes").as_int64(), 0);
  EXPECT_GT(json.at("memstats").at("vm_size_bytes").as_int64(), 0);
  EXPECT_GE(json.at("threads").as_int64(), 1);
  // Standard input, output and error already make three.
  EXPECT_GE(json.at("open_fds").as_int64(), 3);
  // A whole number in the JSON text may be parsed as an integer, so both kinds are accepted.
  EXPECT_TRUE(json.at("cpu_user_seconds").is_double() || json.at("cpu_user_seconds").is_int64());
  EXPECT_EQ(json.at("start_time").as_string().size(), 20u);
  EXPECT_GE(json.at("uptime_seconds").to_number<double>(), 0.0);

  // The query string plays no part in choosing the page.
  const auto cmdline = RenderDebugPage("/debug/pprof/cmdline?x=1");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_THAT(cmdline.body, HasSubstr("unit_obs"));
  // The kernel ends each argument in /proc/self/cmdline with a NUL; the page must not end with
  // one.
  EXPECT_NE(cmdline.body.back(), '\0');

  EXPECT_THAT(RenderDebugPage("/debug/pprof/status").body, HasSubstr("VmRSS:"));
  // A running program has at least one mapping that is readable and executable, whatever its
  // addresses are.
  EXPECT_THAT(RenderDebugPage("/debug/pprof/maps").body, HasSubstr("r-xp"));
  const auto index = RenderDebugPage("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("href=\"cmdline\""));

  for (const char* name : {"profile", "trace", "symbol", "heap", "goroutine"}) {
    const auto page = RenderDebugPage(std::string("/debug/pprof/") + name);
    EXPECT_EQ(page.status, 501) << name;
    EXPECT_THAT(page.body, HasSubstr("external tools (perf, heaptrack)"));
    // The first line feed is also the last character, so there is exactly one.
    EXPECT_EQ(page.body.find('\n'), page.body.size() - 1) << "one line";
  }
  // The redirect adds the slash that relative links such as href="cmdline" need to resolve below
  // /debug/pprof/.
  const auto redirect = RenderDebugPage("/debug/pprof");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/debug/pprof/");
  EXPECT_EQ(RenderDebugPage("/").status, 404);
  EXPECT_EQ(RenderDebugPage("/debug/pprofx").status, 404);
}

TEST(PprofServerTest, ServesOverHttpAndReportsABusyPort) {
  std::vector<std::string> lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  // When switched off, the result is null and nothing is logged; the later check for empty lines
  // covers this call too.
  EXPECT_EQ(StartPprof(false, 0, log), nullptr);

  // Port 0 lets the system choose a free port, which Port() then reports.
  auto server = StartPprof(true, 0, log);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->Port(), 0);
  const std::string vars = Fetch(server->Port(), "GET /debug/vars HTTP/1.0\r\n\r\n");
  EXPECT_THAT(vars, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(vars, HasSubstr("\"cmdline\":["));
  const std::string head = Fetch(server->Port(), "HEAD /debug/pprof/heap HTTP/1.0\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.0 501 Not Implemented\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\n\r\n"));
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "no body for HEAD";
  EXPECT_TRUE(lines.empty());

  // The same port again cannot be opened: one line, no reason, no server.
  EXPECT_EQ(StartPprof(true, server->Port(), log), nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"error start pprof"});

  // Stopping joins the thread; a stopped server no longer answers.
  const auto port = server->Port();
  // The port was copied beforehand, because the server object is gone after this.
  server.reset();
  EXPECT_EQ(Fetch(port, "GET /debug/vars HTTP/1.0\r\n\r\n"), "connect failed");
}

}  // namespace
}  // namespace md::obs
