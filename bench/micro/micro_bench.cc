// The expiring cache's Get under concurrent readers against an unlocked map, and the subtitle
// conversion of a one-hour recognition document against a bare JSON parse of the same bytes.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "domain/cache.h"
#include "media/subtitles.h"
#include "util/uuid.h"

namespace {

using md::domain::Cache;

// Keys shaped like the access-decision keys: user, object and kind, concatenated.
const std::vector<std::string>& Keys() {
  // Initialisation of a function-local static is thread-safe and happens once, so all benchmark
  // threads share one list, and the cache and the map are filled from the same keys.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // The readers wrap their index with & 4095, which works only while the count is this power of
    // two; change both together.
    for (int i = 0; i < 4096; ++i) {
      k.push_back(md::Uuid::NewRandom().String() + md::Uuid::NewRandom().String() + "record");
    }
    return k;
  }();
  return keys;
}

Cache& SharedCache() {
  // Allocated once and not deleted, so no destructor runs at exit.
  static Cache* cache = [] {
    auto* c = new Cache(std::chrono::minutes(5), std::chrono::minutes(10));
    for (const auto& k : Keys()) c->Set(k, true, std::chrono::seconds(60));
    return c;
  }();
  return *cache;
}

const std::unordered_map<std::string, std::any>& SharedMap() {
  // Nothing writes to the map after this initialiser, which is why concurrent finds need no lock.
  // Its values are std::any, so the baseline pays for the cast as well.
  static const auto map = [] {
    std::unordered_map<std::string, std::any> m;
    for (const auto& k : Keys()) m.emplace(k, true);
    return m;
  }();
  return map;
}

void BM_CacheGet(benchmark::State& state) {
  const Cache& cache = SharedCache();
  const auto& keys = Keys();
  // Spreads the threads over the keys so that they do not read the same ones in step: thread 1
  // starts at 977, thread 7 at 6839 & 4095 = 2743.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    auto v = cache.GetAs<bool>(keys[i++ & 4095]);
    // Keeps the compiler from dropping a lookup whose result is not used.
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFind(benchmark::State& state) {
  const auto& map = SharedMap();
  const auto& keys = Keys();
  // Same start and step as in the cache benchmark, so both visit the keys in the same order.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    auto it = map.find(keys[i++ & 4095]);
    std::optional<bool> v;
    if (it != map.end()) v = std::any_cast<bool>(it->second);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// One hour of speech: a phrase every 3 s, 1200 entries, each with a speaker.
const std::string& RecognitionDocument() {
  static const std::string doc = [] {
    const std::string users[3] = {md::Uuid::NewRandom().String(), md::Uuid::NewRandom().String(),
                                  md::Uuid::NewRandom().String()};
    const std::string org = md::Uuid::NewRandom().String();
    const char* const emotions[4] = {"", "neutral", "joy", "anger"};
    std::string out = R"({"data":[)";
    // Entry 61 has s = 183 and runs from 00:03:03 to 00:03:05, with speaker 1 and emotion
    // "neutral". The last, 1199, ends at 00:59:59.
    for (int i = 0; i < 1200; ++i) {
      if (i > 0) out += ',';
      const int s = i * 3;
      // Doubled braces are fmt's escape for a literal brace; single pairs are placeholders, filled
      // in the order of the arguments.
      out += fmt::format(
          R"({{"dttm_start":"{:02}:{:02}:{:02}","dttm_end":"{:02}:{:02}:{:02}",)"
          R"("text":"Фраза номер {} о планах на квартал & <итоги> недели","speakers":[)"
          R"({{"id":"{}","name":"Speaker {}","avatar_http_path":"/avatars/{}.png",)"
          R"("initials":"S{}","organization_id":"{}","domain_id":"{}"}}],"emotion_id":"{}"}})",
          s / 3600, s / 60 % 60, s % 60, (s + 2) / 3600, (s + 2) / 60 % 60, (s + 2) % 60, i,
          users[i % 3], i % 3, i % 3, i % 3, org, org, emotions[i % 4]);
    }
    out += "]}";
    return out;
  }();
  return doc;
}

// The parsed value is destroyed inside the loop, so the baseline includes freeing it.
void BM_JsonParse(benchmark::State& state) {
  const std::string& doc = RecognitionDocument();
  for (auto _ : state) {
    auto v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ConvertToVtt(benchmark::State& state) {
  const std::string& doc = RecognitionDocument();
  for (auto _ : state) {
    // Converts from the text again in each iteration, so the time covers reading the document as
    // well as writing the subtitles.
    auto subs = md::media::convertFromJSONToSubtitlesJSON(doc);
    if (!subs) {
      // The loop has to be left after SkipWithError; the reporter then leaves this run out of the
      // ratios.
      state.SkipWithError(subs.error().Text().c_str());
      break;
    }
    auto vtt = subs->VttBytes();
    benchmark::DoNotOptimize(vtt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ConvertToJson(benchmark::State& state) {
  const std::string& doc = RecognitionDocument();
  for (auto _ : state) {
    auto subs = md::media::convertFromJSONToSubtitlesJSON(doc);
    if (!subs) {
      state.SkipWithError(subs.error().Text().c_str());
      break;
    }
    auto json = subs->JsonBytes(md::media::EmptyEmotion::kOmit);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The thread counts and UseRealTime become part of the reported name, as in
// "BM_MapFind/real_time/threads:2". The reporter looks results up by that name, so a change here
// needs one in Finalize.
BENCHMARK(BM_MapFind)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertToVtt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertToJson)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each measured operation's time as a multiple of its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The time is in the benchmark's own unit, so a ratio is meaningful only if both sides use
      // the same one: nanoseconds for the lookups, microseconds for the documents.
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios to the baseline of the same run (time per operation):\n");
    for (const char* threads : {"1", "2", "8"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads;
      Ratio("BM_CacheGet" + suffix, "BM_MapFind" + suffix);
    }
    Ratio("BM_ConvertToVtt", "BM_JsonParse");
    Ratio("BM_ConvertToJson", "BM_JsonParse");
  }

 private:
  void Ratio(const std::string& measured, const std::string& baseline) {
    // With --benchmark_repetitions the medians are compared.
    auto m = times_.find(measured + "_median");
    auto b = times_.find(baseline + "_median");
    if (m == times_.end() || b == times_.end()) {
      m = times_.find(measured);
      b = times_.find(baseline);
    }
    // A benchmark that was filtered out or failed has no entry, and its ratio is skipped; the last
    // test prevents a division by zero.
    if (m == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-40s / %-36s = %.2f\n", measured.c_str(), baseline.c_str(),
                m->second / b->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags it recognises from argv, so it has to run before the check for unrecognised
  // ones.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
