#include "logging/logger.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/build_info.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/uuid.h"

namespace md::logging {

namespace {

// Log lines escape only what JSON requires; invalid UTF-8 becomes U+FFFD so a line always parses.
void AppendString(std::string& out, std::string_view s) {
  AppendJsonString(out, s, JsonEscaping::kMinimal);
}

// Copies `s` to `p` (an empty view may have no data), returning the end.
char* Put(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Appends `,"key":"value"` for a key and a value that need no escaping, in one step.
void AppendPlainMember(std::string& out, std::string_view key, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + key.size() + value.size() + 6);
  char* p = out.data() + at;
  *p++ = ',';
  *p++ = '"';
  p = Put(p, key);
  *p++ = '"';
  *p++ = ':';
  *p++ = '"';
  p = Put(p, value);
  *p = '"';
}

// Appends `,"key":"value"`: in one step when neither needs escaping (the usual case).
void AppendTextMember(std::string& out, std::string_view key, std::string_view value) {
  if (IsPlainJsonText(key) && IsPlainJsonText(value)) return AppendPlainMember(out, key, value);
  out.push_back(',');
  AppendString(out, key);
  out.push_back(':');
  AppendString(out, value);
}

// Appends `,"key":` for a key written as it is.
void AppendKey(std::string& out, std::string_view key) {
  const std::size_t at = out.size();
  out.resize(at + key.size() + 4);
  char* p = out.data() + at;
  p[0] = ',';
  p[1] = '"';
  p = Put(p + 2, key);
  p[0] = '"';
  p[1] = ':';
}

void AppendValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          char digits[24];
          out.append(digits, std::to_chars(digits, digits + sizeof digits, x).ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities: they are written as text.
          if (std::isnan(x)) {
            out += "\"NaN\"";
          } else if (std::isinf(x)) {
            out += x > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            out += fmt::format("{}", x);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          out += x.json;
        }
      },
      v);
}

void AppendFields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    // The comma comes before each field, not between fields, so the result can follow an existing
    // member directly. Log() relies on this for both encodings.
    out.push_back(',');
    AppendString(out, f.key);
    out.push_back(':');
    AppendValue(out, f.value);
  }
}

// RFC 3339 with nanoseconds in the local zone, trailing zeros of the fraction trimmed. The date,
// time and zone of the current second are worked out once per second and thread.
void AppendTimestamp(std::string& out) {
  struct Second {
    std::int64_t secs = LLONG_MIN;
    std::string text;  // up to the seconds
    std::string zone;  // "Z" or "+hh:mm"
  };
  thread_local Second second;
  const auto now = std::chrono::system_clock::now();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t secs = ns / 1000000000;
  const long frac = static_cast<long>(ns % 1000000000);
  if (secs != second.secs) {
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    second.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    second.zone =
        off == 0 ? "Z"
                 : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    second.secs = secs;
  }
  // Put together on the stack and appended at once.
  char text[64];
  std::size_t size = second.text.size();
  std::memcpy(text, second.text.data(), size);
  if (frac != 0) {
    char* f = text + size + 1;
    long rest = frac;
    for (int i = 8; i >= 0; --i, rest /= 10) f[i] = static_cast<char>('0' + rest % 10);
    std::size_t n = 9;
    while (f[n - 1] == '0') --n;
    text[size] = '.';
    size += 1 + n;
  }
  std::memcpy(text + size, second.zone.data(), second.zone.size());
  size += second.zone.size();
  out.append(text, size);
}

// "dir/file.cc:line": the file and its folder.
std::string_view ShortFile(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return path;
}

void AppendLine(std::string& out, const std::source_location& loc) {
  char digits[12];
  out.push_back(':');
  out.append(digits, std::to_chars(digits, digits + sizeof digits, loc.line()).ptr);
}

// `"file:line"` of a call site as a JSON string. The few sites that log often are encoded once per
// thread: a site is known by its file name's address and its line.
void AppendCaller(std::string& out, const std::source_location& loc) {
  struct Site {
    const char* file = nullptr;
    std::uint_least32_t line = 0;
    std::string json;
  };
  thread_local std::array<Site, 8> sites;
  thread_local std::size_t next = 0;  // the site replaced next once all are taken
  for (const Site& site : sites) {
    if (site.file == loc.file_name() && site.line == loc.line()) {
      out += site.json;
      return;
    }
  }
  Site& site = sites[next];
  next = (next + 1) % sites.size();
  site.json.clear();
  AppendString(site.json, ShortFile(loc));
  site.json.pop_back();  // the closing quote, after the line number
  AppendLine(site.json, loc);
  site.json.push_back('"');
  site.file = loc.file_name();
  site.line = loc.line();
  out += site.json;
}

std::string Stack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // This is null when memory runs out. The loop then prints bare addresses, and free() accepts
  // null.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Skip the logger's own frames.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out += "\n";
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = ToLower(text);
  if (lower.empty() || lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "dpanic") return Level::kDPanic;
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  // The error quotes the text as it was given, not its lower-case form.
  return Error(fmt::format("unrecognized level: \"{}\"", text));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

Sink StderrSink() {
  return [](std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // A write may take only part of the line, so the loop goes on from the first unwritten byte.
      // An interrupted call is repeated; any other error drops the rest of the line without a
      // report.
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

struct Logger::Shared {
  Options options;
  bool discard = false;
  std::shared_ptr<LineBatcher> batcher;  // set when the lines of InfoBatched() wait
};

Logger::Logger(Options options) {
  auto shared = std::make_shared<Shared>();
  if (!options.sink) options.sink = StderrSink();
  for (const auto& f : options.fields) {
    context_json_.push_back(',');
    AppendString(context_json_, f.key);
    context_json_.push_back(':');
    AppendValue(context_json_, f.value);
  }
  if (options.batch) shared->batcher = std::make_shared<LineBatcher>(options.sink, *options.batch);
  shared->options = std::move(options);
  shared_ = std::move(shared);
}

Logger::Logger(Key, std::shared_ptr<const Shared> shared, std::string name,
               std::string context_json, std::string text_fields, std::string name_json)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      context_json_(std::move(context_json)),
      text_fields_(std::move(text_fields)),
      name_json_(std::move(name_json)) {}

namespace {

// Appends one text behind its four-byte length, so "id" takes six bytes. A length instead of a
// separator lets keys and values hold any byte; native byte order is enough because TakeText reads
// it back in the same process.
void PutText(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

// Takes the next text off the front of `in`, which must stand at the start of a record written by
// PutText. The result is a view into the same buffer, not a copy. The length is copied out with
// memcpy because it may lie at any alignment.
std::string_view TakeText(std::string_view& in) {
  std::uint32_t n = 0;
  std::memcpy(&n, in.data(), sizeof n);
  const std::string_view s = in.substr(sizeof n, n);
  in.remove_prefix(sizeof n + n);
  return s;
}

}  // namespace

void Logger::AppendContext(std::string& out) const {
  out += context_json_;
  // Texts come in pairs, so each round takes exactly two, the key first. Swapping the two calls
  // would swap names and values.
  for (std::string_view rest = text_fields_; !rest.empty();) {
    out.push_back(',');
    AppendString(out, TakeText(rest));
    out.push_back(':');
    AppendString(out, TakeText(rest));
  }
}

std::string Logger::ContextJson() const {
  if (text_fields_.empty()) return context_json_;
  std::string out;
  AppendContext(out);
  return out;
}

std::shared_ptr<const Logger> Logger::Discard() {
  // The flag can only be set on a Shared that is not yet const, so a temporary logger prepares the
  // options, its Shared is copied with `discard` raised, and the lasting logger is made from that
  // copy. The static is initialized once, even when threads race to the first call, and every
  // caller gets the same logger.
  static const std::shared_ptr<const Logger> discard = [] {
    Options o;
    o.sink = [](std::string_view) {};
    auto l = std::make_shared<Logger>(std::move(o));
    auto shared = std::make_shared<Shared>(*l->shared_);
    shared->discard = true;
    return std::make_shared<const Logger>(Key{}, shared, "", "");
  }();
  return discard;
}

namespace {

// A child's name: the parent's joined with `name` by a dot.
std::string ChildName(std::string_view parent, std::string_view name) {
  std::string full;
  full.reserve(parent.size() + name.size() + 1);
  full += parent;
  // "api" and "db" give "api.db". An empty parent gets no leading dot, and an empty `name` leaves
  // the parent's name as it is.
  if (!name.empty()) {
    if (!full.empty()) full += '.';
    full += name;
  }
  return full;
}

}  // namespace

std::shared_ptr<const Logger> Logger::Named(std::string_view name) const {
  return std::make_shared<const Logger>(Key{}, shared_, ChildName(name_, name), context_json_,
                                        text_fields_);
}

std::shared_ptr<const Logger> Logger::With(std::vector<Field> fields) const {
  // Encoding the parent's text fields first keeps fields in the order they were added. The child
  // then starts without text fields, as they are already in `ctx`.
  std::string ctx = ContextJson();
  AppendFields(ctx, fields);
  return std::make_shared<const Logger>(Key{}, shared_, name_, std::move(ctx));
}

std::shared_ptr<const Logger> Logger::Child(std::initializer_list<TextField> fields,
                                            std::string_view name) const {
  if (Enabled(Level::kInfo)) {
    // Lines are likely (a request's two at least): the fields are encoded once, not per line.
    std::size_t size = context_json_.size() + text_fields_.size();
    for (const auto& [key, value] : fields) size += key.size() + value.size() + 6;
    std::string ctx;
    ctx.reserve(size + 16);  // escapes aside, the fields fit without a move
    AppendContext(ctx);
    for (const auto& [key, value] : fields) AppendTextMember(ctx, key, value);
    std::string full = ChildName(name_, name);
    std::string name_json;  // stays empty for no name: the line then has no "logger"
    if (!full.empty()) AppendString(name_json, full);
    return std::make_shared<const Logger>(Key{}, shared_, std::move(full), std::move(ctx),
                                          std::string(), std::move(name_json));
  }
  std::string text = text_fields_;
  std::size_t size = text.size();
  for (const auto& [key, value] : fields) size += key.size() + value.size() + 8;
  text.reserve(size);
  for (const auto& [key, value] : fields) {
    PutText(text, key);
    PutText(text, value);
  }
  return std::make_shared<const Logger>(Key{}, shared_, ChildName(name_, name), context_json_,
                                        std::move(text));
}

bool Logger::Enabled(Level level) const {
  // Level values rise with severity, so one comparison decides. `discard` overrides it, even for
  // kFatal.
  return !shared_->discard && level >= shared_->options.level;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields,
                 std::source_location loc) const {
  if (!Enabled(level)) return;
  std::string line;
  // Room for most lines with their fields, so that the line is not moved as it grows.
  line.reserve(768 + msg.size() + context_json_.size() + text_fields_.size());
  Render(line, level, msg, loc, [&](std::string& out) { AppendFields(out, fields); });
  if (shared_->batcher) {
    shared_->batcher->AddNow(line);
  } else {
    shared_->options.sink(line);
  }
}

void Logger::InfoBatched(std::string_view msg, std::initializer_list<FieldRef> fields,
                         std::source_location loc) const {
  if (!Enabled(Level::kInfo)) return;
  const auto append_fields = [&](std::string& out) {
    for (const auto& f : fields) {
      if (const auto* text = std::get_if<std::string_view>(&f.value)) {
        if (IsPlainJsonText(*text)) {
          AppendPlainMember(out, f.key, *text);  // the key is written as it is
          continue;
        }
        AppendKey(out, f.key);
        AppendString(out, *text);
      } else if (const auto* members = std::get_if<JsonMembers>(&f.value)) {
        out += members->json;
      } else {
        AppendKey(out, f.key);
        char digits[24];
        out.append(
            digits,
            std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(f.value)).ptr);
      }
    }
  };
  if (shared_->batcher) {
    // Rendered straight into the thread's buffer.
    shared_->batcher->AddRendered(
        [&](std::string& out) { Render(out, Level::kInfo, msg, loc, append_fields); });
    return;
  }
  std::string line;
  Render(line, Level::kInfo, msg, loc, append_fields);
  shared_->options.sink(line);
}

void Logger::Flush() const {
  if (shared_->batcher) shared_->batcher->Flush();
}

void Logger::Render(std::string& line, Level level, std::string_view msg,
                    const std::source_location& loc,
                    const std::function<void(std::string&)>& append_fields) const {
  const Options& o = shared_->options;
  const bool with_stack =
      !o.disable_stacktrace && level >= (o.development ? Level::kWarn : Level::kError);
  if (o.json) {
    line += "{\"timestamp\":\"";
    AppendTimestamp(line);
    line.push_back('"');
    line += ",\"level\":\"";
    line += LevelName(level);  // plain lower-case words
    line.push_back('"');
    if (!name_json_.empty()) {
      line += ",\"logger\":";
      line += name_json_;
    } else if (!name_.empty()) {
      line += ",\"logger\":";
      AppendString(line, name_);
    }
    if (!o.disable_caller) {
      line += ",\"caller\":";
      AppendCaller(line, loc);
    }
    line += ",\"msg\":";
    AppendString(line, msg);
    if (with_stack) {
      line += ",\"stacktrace\":";
      AppendString(line, Stack());
    }
    AppendContext(line);
    append_fields(line);
    line += "}\n";
  } else {
    AppendTimestamp(line);
    line += '\t';
    line += LevelName(level);
    if (!name_.empty()) {
      line += '\t';
      line += name_;
    }
    if (!o.disable_caller) {
      line += '\t';
      line += ShortFile(loc);
      AppendLine(line, loc);
    }
    line += '\t';
    line += msg;
    std::string json = ContextJson();
    append_fields(json);
    if (!json.empty()) {
      json[0] = '{';
      line += '\t';
      line += json;
      line += '}';
    }
    line += '\n';
    if (with_stack) {
      line += Stack();
      line += '\n';
    }
  }
}

Result<std::shared_ptr<ServiceLogger>> NewLogger(const Config& config, Sink sink) {
  auto level = ParseLevel(config.Level);
  if (!level) return level.error().Wrap("[logger] failed to parse log level");
  Logger::Options o;
  o.level = *level;
  if (config.Encoding == "json") {
    o.json = true;
  } else if (config.Encoding == "console") {
    o.json = false;
  } else {
    return Error(fmt::format("no encoder registered for name \"{}\"", config.Encoding))
        .Wrap("[logger] failed to build logger");
  }
  o.development = config.Development;
  o.disable_caller = config.DisableCaller;
  o.disable_stacktrace = config.DisableStacktrace;
  o.fields = {F("node_id", config.NodeID), F("service", config.ServiceName),
              F("version", config.ServiceVersion)};
  // Standard error is written in batches; a caller's own sink gets every line at once.
  if (!sink) o.batch = LineBatcher::Options{};
  o.sink = std::move(sink);
  auto logger = std::make_shared<const Logger>(std::move(o));
  return std::make_shared<ServiceLogger>(logger, std::make_shared<const Config>(config));
}

Result<std::shared_ptr<ServiceLogger>> InitLogger(
    std::string_view level, std::string_view encoding, bool development, bool disable_caller,
    bool disable_stacktrace, std::string_view request_id_field_name, bool write_to_file_enabled,
    std::string_view write_to_file_path, std::string_view application_name) {
  Config c;
  c.NodeID = Uuid::NewRandom().String();
  c.ServiceName = std::string(application_name);
  const char* version = std::getenv("APP_VERSION");
  c.ServiceVersion =
      version != nullptr && *version != '\0' ? std::string(version) : std::string(BuildVersion());
  c.Level = std::string(level);
  c.Encoding = std::string(encoding);
  c.Development = development;
  c.DisableCaller = disable_caller;
  c.DisableStacktrace = disable_stacktrace;
  c.WriteToFileConfig = std::make_shared<WriteToFileConfig>(
      WriteToFileConfig{write_to_file_enabled, std::string(write_to_file_path)});
  c.RequestIDFieldName = std::string(request_id_field_name);
  auto built = NewLogger(c);
  if (!built) return Error(fmt::format("can't create logger: {}", built.error().Text()));
  return built;
}

namespace {
constexpr std::string_view kLoggerKey = "\x01logging.logger";
}

Context ContextWithLogger(const Context& ctx, LoggerPtr logger) {
  return ctx.WithValue(std::string(kLoggerKey), std::move(logger));
}

LoggerPtr LoggerFromContext(const Context& ctx) {
  // A missing entry and a stored null pointer both fall through to the discarding logger, so
  // callers can log without a null check.
  if (const auto* l = ctx.Get<LoggerPtr>(kLoggerKey); l && *l) return *l;
  return Logger::Discard();
}

}  // namespace md::logging
