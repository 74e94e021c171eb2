#include "app/entry.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/check_config.h"
#include "app/config/config_loader.h"
#include "app/config/decode.h"
#include "app/options.h"
#include "app/stop_signals.h"
#include "logging/logger.h"
#include "obs/pprof.h"
#include "util/build_info.h"

namespace md::app {

namespace {

constexpr std::string_view kEnvDefault = "./deployments/envs/env.yaml";

// Loops because write may accept only part of the data. An interrupted call is repeated; on any
// other error the rest is dropped silently, as there is nowhere left to report it.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The plain process log: "YYYY/MM/DD HH:MM:SS <text>" in local time, one line on stderr.
void PlainLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so calls from several threads do not share a
  // buffer. Its years count from 1900 and its months from 0, hence the additions below.
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

struct Flags {
  std::string config;
  std::string env{kEnvDefault};
  bool check_config = false;
  bool version = false;
};

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -check-config\n"
      "    \tcheck the configuration (file and environment) as a start would, print the effective "
      "settings and exit\n"
      "  -config string\n"
      "    \tspecify config file to use\n"
      "  -env string\n"
      "    \tConfig file path (default \"{}\")\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      program, kEnvDefault);
}

enum class FlagsOutcome { kRun, kHelp, kBad };

// Flags are written "-name value", "-name=value", or with two dashes; parsing stops at the first
// argument that is not a flag and after "--".
FlagsOutcome ParseFlags(int argc, char** argv, Flags& flags, std::string& problem) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      problem = fmt::format("bad flag syntax: {}", arg);
      return FlagsOutcome::kBad;
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* on = nullptr;
    if (name == "check-config") on = &flags.check_config;
    if (name == "version") on = &flags.version;
    if (on != nullptr) {
      // A switch takes no separate value; "-version=false" is accepted as well.
      auto set = config::ParseBool(value.value_or("true"));
      if (!set) {
        problem = fmt::format("invalid boolean value \"{}\" for -{}", *value, name);
        return FlagsOutcome::kBad;
      }
      *on = *set;
      continue;
    }
    std::string* target = nullptr;
    if (name == "config") target = &flags.config;
    if (name == "env") target = &flags.env;
    if (target == nullptr) {
      if (name == "h" || name == "help") return FlagsOutcome::kHelp;
      problem = fmt::format("flag provided but not defined: -{}", name);
      return FlagsOutcome::kBad;
    }
    if (!value) {
      if (i + 1 >= argc) {
        problem = fmt::format("flag needs an argument: -{}", name);
        return FlagsOutcome::kBad;
      }
      value = argv[++i];
    }
    *target = std::string(*value);
  }
  return FlagsOutcome::kRun;
}

// Every player holds a socket and, while its answer is fetched, a store connection: the default
// soft limit of 1024 descriptors would refuse players long before memory or CPU run out.
void RaiseDescriptorLimit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges. Failure is ignored,
  // and start-up goes on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  RaiseDescriptorLimit();
  // A client gone while a body is moved to its socket in the kernel (splice) must fail that one
  // write, as it does for every other write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A closing terminal, a reload or a log-rotation hook must not cut every download: these
  // signals are ignored from the start (and logged while the service serves, see StopSignals).
  IgnoreHarmlessSignals();

  // 1. Flags.
  Flags flags;
  std::string problem;
  const std::string_view program = argc > 0 ? argv[0] : "media-delivery";
  switch (ParseFlags(argc, argv, flags, problem)) {
    case FlagsOutcome::kRun:
      break;
    case FlagsOutcome::kHelp:
      WriteAll(STDERR_FILENO, Usage(program));
      return 0;
    case FlagsOutcome::kBad:
      WriteAll(STDERR_FILENO, problem + "\n" + Usage(program));
      return 2;
  }

  if (flags.version) {
    WriteAll(STDOUT_FILENO,
             fmt::format("media-delivery {} (commit {})\n", BuildVersion(), BuildCommit()));
    return 0;
  }
  if (flags.check_config) {
    const CheckReport report = CheckConfig(flags.config);
    WriteAll(STDOUT_FILENO, report.text);
    return report.ok ? 0 : 1;
  }

  // 2-3. Configuration.
  config::Config cfg = config::New();
  config::LoadNotes notes;
  if (auto st = config::ParseCommonConfig(flags.config, cfg, &notes); !st) {
    PlainLog(fmt::format("parse config err: {}", st.error().Text()));
    return 1;
  }

  // 4. Logger.
  const auto& lc = cfg.Logging;
  auto logger = logging::InitLogger(
      lc.level, lc.encoding, lc.development, lc.disableCaller, lc.disableStacktrace,
      lc.requestIDFieldName, lc.writeToFile.isEnabled, lc.writeToFile.path, lc.applicationName);
  if (!logger) {
    PlainLog(logger.error().Text());
    return 1;
  }

  // Lines held in a buffer go out however Main ends, and before its last line.
  struct FlushLog {
    const logging::ServiceLogger& logger;
    ~FlushLog() { logger.Log()->Flush(); }
  } flush_log{**logger};

  // Decoding is tolerant (the family's files carry keys of other services), but a key that no
  // setting reads is usually a typo that silently leaves its setting empty.
  for (const auto& unknown : notes.unknown_keys) (*logger)->Log()->Warn(unknown.Text());

  // 5. Version line.
  WriteAll(STDOUT_FILENO, fmt::format("version: {}\n", ServiceVersion()));

  // 6. Profiling listener, stopped when Main returns.
  const auto pprof = obs::StartPprof(cfg.Listen.pprof.isEnabled, cfg.Listen.pprof.port, PlainLog);

  // 7. The application.
  App app(cfg, *logger);
  if (auto st = app.Start(); !st) {
    (*logger)->Log()->Flush();
    PlainLog(st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace md::app
