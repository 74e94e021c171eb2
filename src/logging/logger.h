#pragma once
// The structured logger: one JSON object (or one tab-separated "console" line) per record on
// standard error; lines from many threads never interleave. A logger built with `batch` keeps the
// lines written through InfoBatched() in a buffer per thread and writes them in batches (see
// LineBatcher); every other line goes out at once, after the lines its thread holds.
// A Logger is immutable; Named()/With() return children that share the sink. Safe from any thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/line_batcher.h"
#include "util/context.h"
#include "util/result.h"

namespace md::logging {

enum class Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// Parses a level name in any letter case; "" means info.
// Error: "unrecognized level: \"<text>\"".
Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// A field value keeps its JSON type. Text written as JSON string; Raw is written as is (must be
// valid JSON).
struct RawJson {
  std::string json;
};
using FieldValue = std::variant<std::string, std::int64_t, double, bool, RawJson>;
struct Field {
  std::string key;
  FieldValue value;
};
inline Field F(std::string key, std::string_view v) {
  return {std::move(key), std::string(v)};
}
inline Field F(std::string key, const char* v) {
  return {std::move(key), std::string(v)};
}
inline Field F(std::string key, const std::string& v) {
  return {std::move(key), v};
}
inline Field F(std::string key, std::int64_t v) {
  return {std::move(key), v};
}
inline Field F(std::string key, int v) {
  return {std::move(key), static_cast<std::int64_t>(v)};
}
inline Field F(std::string key, double v) {
  return {std::move(key), v};
}
inline Field F(std::string key, bool v) {
  return {std::move(key), v};
}

// Members already written as JSON, each starting with ',' (`,"service":"x","version":"1"`), copied
// into the line as they are: for the fields that every request repeats, encoded once.
struct JsonMembers {
  std::string_view json;
};

// A field that only refers to its key and text (or holds a number), or a run of JsonMembers (its
// key unused): for the lines of every request, built without a copy. The key is written as it is:
// a literal without quotes, backslashes or controls.
struct FieldRef {
  std::string_view key;
  std::variant<std::string_view, std::int64_t, JsonMembers> value;
};

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

// The logger's configuration.
struct Config {
  std::string NodeID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Level;
  std::string Encoding;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::shared_ptr<logging::WriteToFileConfig> WriteToFileConfig;
  std::string RequestIDFieldName;
};

// Where finished lines go. The default writes to standard error; tests capture lines.
using Sink = std::function<void(std::string_view line)>;
Sink StderrSink();

class Logger {
 public:
  struct Options {
    logging::Level level = logging::Level::kInfo;
    bool json = true;
    bool development = false;
    bool disable_caller = false;
    bool disable_stacktrace = false;
    std::vector<Field> fields;  // fixed fields written after the standard keys
    Sink sink;
    // Set: InfoBatched() lines wait in a buffer per thread (size and interval from here).
    std::optional<LineBatcher::Options> batch;
  };
  explicit Logger(Options options);
  // A logger that writes nothing.
  static std::shared_ptr<const Logger> Discard();

  // A child whose name is this name joined with `name` by a dot.
  [[nodiscard]] std::shared_ptr<const Logger> Named(std::string_view name) const;
  // A child that adds fields to every line.
  [[nodiscard]] std::shared_ptr<const Logger> With(std::vector<Field> fields) const;
  // With() of text fields, then Named(), in one step: a request's logger, made for every request.
  using TextField = std::pair<std::string_view, std::string_view>;
  [[nodiscard]] std::shared_ptr<const Logger> Child(std::initializer_list<TextField> fields,
                                                    std::string_view name) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields,
           std::source_location loc) const;

  void Debug(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, fields, loc);
  }
  // Info() for a line that may wait in its thread's buffer (up to the batch interval) when the
  // logger batches: the two lines of every request.
  void InfoBatched(std::string_view msg, std::initializer_list<FieldRef> fields,
                   std::source_location loc = std::source_location::current()) const;

  // Writes every line still held in a buffer (at an orderly stop, before a fatal exit).
  void Flush() const;

 private:
  struct Shared;
  struct Key {};  // lets make_shared build a child in one allocation, and nobody else

 public:
  Logger(Key, std::shared_ptr<const Shared> shared, std::string name, std::string context_json,
         std::string text_fields = {}, std::string name_json = {});

 private:
  // The fields of every line as JSON members, each starting with ','.
  std::string ContextJson() const;
  // Appends a line to `line`; `append_fields` adds the call's fields, each starting with ','.
  void Render(std::string& line, Level level, std::string_view msg, const std::source_location& loc,
              const std::function<void(std::string&)>& append_fields) const;
  void AppendContext(std::string& out) const;

  std::shared_ptr<const Shared> shared_;
  std::string name_;
  std::string context_json_;  // pre-encoded fields of With(), each starting with ','
  // Child()'s fields, kept as given (each key and value behind its length) and encoded only when
  // a line is written: a request's logger is made for every request and most write nothing.
  std::string text_fields_;
  std::string name_json_;  // the name as a JSON string when encoded ahead (empty: at each line)
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The process logger with its configuration.
class ServiceLogger {
 public:
  ServiceLogger(LoggerPtr logger, std::shared_ptr<const Config> config)
      : logger_(std::move(logger)), config_(std::move(config)) {}
  const LoggerPtr& Log() const { return logger_; }
  const Config& Cfg() const { return *config_; }

 private:
  LoggerPtr logger_;
  std::shared_ptr<const Config> config_;
};

// Builds the structured logger from a Config. Errors: "[logger] failed to parse log level: ..."
// and "[logger] failed to build logger: ...". `sink` defaults to standard error.
Result<std::shared_ptr<ServiceLogger>> NewLogger(const Config& config, Sink sink = {});

// Fills a Config (fresh node ID, "APP_VERSION" or else the stamped version) and builds the logger.
// Error: "can't create logger: %s".
Result<std::shared_ptr<ServiceLogger>> InitLogger(
    std::string_view level, std::string_view encoding, bool development, bool disable_caller,
    bool disable_stacktrace, std::string_view request_id_field_name, bool write_to_file_enabled,
    std::string_view write_to_file_path, std::string_view application_name);

// Request-context carriage.
Context ContextWithLogger(const Context& ctx, LoggerPtr logger);
// The logger stored by ContextWithLogger, else the process-global logger, which discards.
LoggerPtr LoggerFromContext(const Context& ctx);

}  // namespace md::logging
