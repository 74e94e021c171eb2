// GETs one object again and again through the S3 client, from `inflight` coroutines at once on
// an io_context run by `threads` threads, for `seconds`; prints one JSON line with the figures.
//
//   bench_s3_client <host:port> <bucket> <key> <inflight> <seconds> [threads]

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3_api.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Fetches one object repeatedly from many coroutines that share a client, until a common deadline,
// and reports throughput. The entry point spreads the workers over io_contexts with one thread
// each, starts the threads and joins them. The workers add to shared atomic counters, which are
// read for the figures after the join.
struct Totals {
  std::atomic<std::uint64_t> objects{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> errors{0};
};

// Bucket and key are copied into the coroutine frame; the client and the totals are references and
// have to outlive the worker.
asio::awaitable<void> Worker(md::storage::S3Api& api, std::string bucket, std::string key,
                             Clock::time_point until, Totals& totals) {
  // The deadline is checked only between requests, so one already started runs to its end.
  while (Clock::now() < until) {
    auto obj = co_await api.GetObject(bucket, key);
    if (obj.ok()) {
      totals.objects.fetch_add(1, std::memory_order_relaxed);
      totals.bytes.fetch_add(obj.value().Content.size(), std::memory_order_relaxed);
    } else {
      totals.errors.fetch_add(1, std::memory_order_relaxed);
      // Prints while the count is 1, so that repeated failures do not flood the output.
      if (totals.errors.load() == 1) std::fprintf(stderr, "%s\n", obj.error().Text().c_str());
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s host:port bucket key inflight seconds [threads]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], bucket = argv[2], key = argv[3];
  const int inflight = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  const int threads = argc > 6 ? std::atoi(argv[6]) : 1;

  md::storage::S3Options opts;
  opts.host = host;
  opts.access_key = "BENCH";
  opts.secret_key = "BENCH";
  // Leaves room for one idle connection per worker and 8 to spare: 64 workers give 72.
  opts.max_idle_connections = static_cast<std::size_t>(inflight) + 8;
  Totals totals;
  {
    // Declared before the contexts and so destroyed after them, as their coroutines refer to it.
    md::storage::S3Api api(opts);
    // One io_context per thread, workers placed in turn, as the service places its connections.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < inflight; ++i) {
      // With 5 workers and 2 threads, context 0 gets workers 0, 2 and 4.
      asio::co_spawn(*contexts[static_cast<std::size_t>(i) % contexts.size()],
                     Worker(api, bucket, key, until, totals), asio::detached);
    }
    std::vector<std::thread> pool;
    // The workers are spawned before run() is called, so it finds work and returns by itself once
    // they finish.
    for (auto& ioc : contexts) pool.emplace_back([ctx = ioc.get()] { ctx->run(); });
    for (auto& t : pool) t.join();
    // Taken after the join, so requests that outlast the deadline count in both the time and the
    // totals.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    api.CloseIdleConnections();
    std::printf("%s\n", fmt::format("{{\"objects_per_s\":{:.1f},\"mb_per_s\":{:.2f},\"errors\":{},"
                                    "\"connections\":{}}}",
                                    totals.objects.load() / elapsed,
                                    totals.bytes.load() / elapsed / (1024.0 * 1024.0),
                                    totals.errors.load(), api.ConnectionsOpened())
                            .c_str());
  }
  return totals.errors.load() == 0 ? 0 : 1;
}
