#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "util/build_info.h"
#include "util/uuid.h"

namespace md::logging {
namespace {

// RFC 3339 with up to nine fraction digits and a zone: 2024-01-02T03:04:05.123+03:00.
bool IsRfc3339Nano(std::string_view t) {
  const auto digits = [&](std::size_t from, std::size_t n) {
    if (t.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (!(digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
        t[10] == 'T' && digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' &&
        digits(17, 2))) {
    return false;
  }
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t n = 0;
    while (digits(i + 1 + n, 1)) ++n;
    if (n < 1 || n > 9) return false;
    i += 1 + n;
  }
  const std::string_view zone = t.substr(i);
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         digits(i + 1, 2) && zone[3] == ':' && digits(i + 4, 2));
}

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Captured {
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

Config BaseConfig() {
  Config c;
  c.NodeID = "node-1";
  c.ServiceName = "media-delivery";
  c.ServiceVersion = "1.2.3";
  c.Level = "info";
  c.Encoding = "json";
  return c;
}

std::shared_ptr<ServiceLogger> MustBuild(const Config& c, Captured& out) {
  auto built = NewLogger(c, out.sink());
  if (!built) ADD_FAILURE() << built.error().Text();
  return built ? *built : nullptr;
}

boost::json::object ParseLine(const std::string& line) {
  EXPECT_THAT(line, EndsWith("\n"));
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  EXPECT_FALSE(ec) << "not JSON: " << line;
  return ec ? boost::json::object{} : v.as_object();
}

TEST(ParseLevelTest, NamesInAnyCaseAndEmptyIsInfo) {
  struct Case {
    const char* text;
    Level want;
  };
  const Case cases[] = {
      {"debug", Level::kDebug},   {"INFO", Level::kInfo},   {"info", Level::kInfo},
      {"", Level::kInfo},         {"Warn", Level::kWarn},   {"error", Level::kError},
      {"DPANIC", Level::kDPanic}, {"panic", Level::kPanic}, {"FATAL", Level::kFatal}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unrecognized level: \"verbose\"");
}

TEST(NewLoggerTest, JsonLineCarriesTheStandardKeysInOrder) {
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  ASSERT_NE(logger, nullptr);
  const int line_no = __LINE__ + 1;
  logger->Log()->Named("domain - data")->Info("hello", {F("count", 3), F("ok", true)});
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& line = out.lines[0];
  const auto obj = ParseLine(line);
  EXPECT_EQ(obj.at("level").as_string(), "info");
  EXPECT_EQ(obj.at("logger").as_string(), "domain - data");
  EXPECT_EQ(obj.at("caller").as_string(), "logging/logger_test.cc:" + std::to_string(line_no));
  EXPECT_EQ(obj.at("msg").as_string(), "hello");
  EXPECT_EQ(obj.at("node_id").as_string(), "node-1");
  EXPECT_EQ(obj.at("service").as_string(), "media-delivery");
  EXPECT_EQ(obj.at("version").as_string(), "1.2.3");
  EXPECT_EQ(obj.at("count").as_int64(), 3);
  EXPECT_EQ(obj.at("ok").as_bool(), true);
  EXPECT_FALSE(obj.contains("stacktrace"));
  // RFC 3339 with up to nine fraction digits and a zone.
  EXPECT_TRUE(IsRfc3339Nano(obj.at("timestamp").as_string())) << obj.at("timestamp");

  std::size_t last = 0;
  for (const char* key : {"\"timestamp\"", "\"level\"", "\"logger\"", "\"caller\"", "\"msg\"",
                          "\"node_id\"", "\"service\"", "\"version\"", "\"count\""}) {
    const auto pos = line.find(key);
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, last) << key << " out of order in " << line;
    last = pos;
  }
}

TEST(NewLoggerTest, LevelsCallerAndStacks) {
  struct Case {
    const char* name;
    bool development;
    bool disable_stacktrace;
    Level level;
    bool want_stack;
  };
  const Case cases[] = {
      {"warn has no stack", false, false, Level::kWarn, false},
      {"error has a stack", false, false, Level::kError, true},
      {"development: warn has a stack", true, false, Level::kWarn, true},
      {"development: info has none", true, false, Level::kInfo, false},
      {"disabled stacks", false, true, Level::kError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    cfg.Development = c.development;
    cfg.DisableStacktrace = c.disable_stacktrace;
    Captured out;
    auto logger = MustBuild(cfg, out);
    logger->Log()->Log(c.level, "m", {}, std::source_location::current());
    ASSERT_EQ(out.lines.size(), 1u);
    const auto obj = ParseLine(out.lines[0]);
    EXPECT_EQ(obj.contains("stacktrace"), c.want_stack);
    if (c.want_stack) {
      // The stack follows the message and precedes the fixed fields.
      EXPECT_LT(out.lines[0].find("\"msg\""), out.lines[0].find("\"stacktrace\""));
      EXPECT_LT(out.lines[0].find("\"stacktrace\""), out.lines[0].find("\"node_id\""));
    }
  }

  Config cfg = BaseConfig();
  cfg.Level = "WARN";
  cfg.DisableCaller = true;
  Captured out;
  auto logger = MustBuild(cfg, out);
  logger->Log()->Info("dropped");
  logger->Log()->Debug("dropped");
  logger->Log()->Warn("kept");
  ASSERT_EQ(out.lines.size(), 1u);
  const auto obj = ParseLine(out.lines[0]);
  EXPECT_EQ(obj.at("msg").as_string(), "kept");
  EXPECT_FALSE(obj.contains("caller"));
}

TEST(NewLoggerTest, ChildrenShareTheSinkAndAddNamesAndFields) {
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  auto child = logger->Log()->Named("Controller")->Named("GetTs")->With({F("request_id", "r1")});
  child->Info("x", {F("extra", "y")});
  logger->Log()->Info("root");
  ASSERT_EQ(out.lines.size(), 2u);
  const auto obj = ParseLine(out.lines[0]);
  EXPECT_EQ(obj.at("logger").as_string(), "Controller.GetTs");
  EXPECT_EQ(obj.at("request_id").as_string(), "r1");
  EXPECT_LT(out.lines[0].find("\"version\""), out.lines[0].find("\"request_id\""));
  EXPECT_LT(out.lines[0].find("\"request_id\""), out.lines[0].find("\"extra\""));
  const auto root = ParseLine(out.lines[1]);
  EXPECT_FALSE(root.contains("logger"));
  EXPECT_FALSE(root.contains("request_id"));
}

// A request's logger keeps its text fields as given until a line is written; whatever is derived
// from it carries them, in order, before its own.
TEST(NewLoggerTest, RequestChildFieldsReachEveryLineDerivedFromIt) {
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  const std::string odd = "id \"1\"\n\xff";
  auto request = logger->Log()->Child({{"x-request-id", odd}, {"method", "GET"}}, "path");
  request->Warn("direct");
  request->Named("op")->With({F("extra", "y")})->Warn("derived");
  ASSERT_EQ(out.lines.size(), 2u);
  for (const auto& line : out.lines) {
    const auto obj = ParseLine(line);
    EXPECT_EQ(obj.at("x-request-id").as_string(), "id \"1\"\n\xEF\xBF\xBD") << line;
    EXPECT_EQ(obj.at("method").as_string(), "GET");
    EXPECT_LT(line.find("\"version\""), line.find("\"x-request-id\""));
    EXPECT_LT(line.find("\"x-request-id\""), line.find("\"method\""));
  }
  EXPECT_EQ(ParseLine(out.lines[1]).at("logger").as_string(), "path.op");
  EXPECT_LT(out.lines[1].find("\"method\""), out.lines[1].find("\"extra\""));
}

TEST(NewLoggerTest, AnyTextStaysValidJson) {
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  const std::string nasty =
      std::string("quote\" back\\ nl\n tab\t ctl\x01 bad\xff\xfe utf8 \xD0\xAF ") + "cut\xE2\x82";
  logger->Log()->Info(nasty, {F(nasty, nasty), F("nan", std::nan("")),
                              F("inf", std::numeric_limits<double>::infinity()), F("half", 0.5)});
  ASSERT_EQ(out.lines.size(), 1u);
  const auto obj = ParseLine(out.lines[0]);
  const std::string msg(obj.at("msg").as_string());
  EXPECT_THAT(msg, StartsWith("quote\" back\\ nl\n tab\t ctl\x01 bad"));
  EXPECT_THAT(msg, HasSubstr("\xD0\xAF"));      // valid UTF-8 is kept as is
  EXPECT_THAT(msg, HasSubstr("\xEF\xBF\xBD"));  // invalid bytes read as U+FFFD
  EXPECT_EQ(obj.at("nan").as_string(), "NaN");
  EXPECT_EQ(obj.at("inf").as_string(), "+Inf");
  EXPECT_DOUBLE_EQ(obj.at("half").as_double(), 0.5);
}

// The request lines' fields: text escaped only where it must be, numbers, members written as they
// are; and each call site's caller, with more sites than a thread keeps encoded.
TEST(NewLoggerTest, InfoBatchedFieldsAndCallers) {
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  // One call site per line (the comments keep them apart).
  const std::vector<std::source_location> sites = {
      std::source_location::current(),  // 0
      std::source_location::current(),  // 1
      std::source_location::current(),  // 2
      std::source_location::current(),  // 3
      std::source_location::current(),  // 4
      std::source_location::current(),  // 5
      std::source_location::current(),  // 6
      std::source_location::current(),  // 7
      std::source_location::current(),  // 8
      std::source_location::current(),  // 9
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& site : sites) {
      logger->Log()->InfoBatched("m",
                                 {{"plain", "GET"},
                                  {"empty", std::string_view()},
                                  {"odd", "a\"b\xff"},
                                  {"n", std::int64_t{-7}},
                                  {"", JsonMembers{",\"x\":1,\"y\":\"z\""}}},
                                 site);
    }
  }
  ASSERT_EQ(out.lines.size(), 2 * sites.size());
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    const std::string& line = out.lines[i];
    EXPECT_THAT(line, HasSubstr(",\"plain\":\"GET\",\"empty\":\"\",\"odd\":\"a\\\"b\\ufffd\","
                                "\"n\":-7,\"x\":1,\"y\":\"z\"}\n"));
    EXPECT_EQ(ParseLine(line).at("caller").as_string(),
              "logging/logger_test.cc:" + std::to_string(sites[i % sites.size()].line()));
  }
}

TEST(NewLoggerTest, ConsoleEncoding) {
  Config cfg = BaseConfig();
  cfg.Encoding = "console";
  Captured out;
  auto logger = MustBuild(cfg, out);
  logger->Log()->Named("n")->Info("hello world", {F("k", "v")});
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& line = out.lines[0];
  const auto tab = line.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_TRUE(IsRfc3339Nano(line.substr(0, tab))) << line;
  const std::string rest = line.substr(tab);
  EXPECT_THAT(rest, StartsWith("\tinfo\tn\tlogging/logger_test.cc:"));
  EXPECT_THAT(rest, EndsWith("\thello world\t{\"node_id\":\"node-1\",\"service\":"
                             "\"media-delivery\",\"version\":\"1.2.3\",\"k\":\"v\"}\n"));
}

TEST(NewLoggerTest, Errors) {
  Config cfg = BaseConfig();
  cfg.Level = "verbose";
  auto bad_level = NewLogger(cfg);
  ASSERT_FALSE(bad_level);
  EXPECT_EQ(bad_level.error().Text(),
            "[logger] failed to parse log level: unrecognized level: \"verbose\"");
  cfg = BaseConfig();
  cfg.Encoding = "xml";
  auto bad_encoding = NewLogger(cfg);
  ASSERT_FALSE(bad_encoding);
  EXPECT_EQ(bad_encoding.error().Text(),
            "[logger] failed to build logger: no encoder registered for name \"xml\"");
}

TEST(InitLoggerTest, FillsTheConfig) {
  ::setenv("APP_VERSION", "9.9", 1);
  auto first = InitLogger("INFO", "json", false, true, false, "x-request-id", true,
                          "/tmp/ignored.log", "media-delivery");
  ::unsetenv("APP_VERSION");
  ASSERT_TRUE(first) << first.error().Text();
  const Config& c = (*first)->Cfg();
  EXPECT_EQ(c.ServiceName, "media-delivery");
  EXPECT_EQ(c.ServiceVersion, "9.9");
  EXPECT_EQ(c.Level, "INFO");
  EXPECT_TRUE(c.DisableCaller);
  EXPECT_EQ(c.RequestIDFieldName, "x-request-id");
  ASSERT_NE(c.WriteToFileConfig, nullptr);
  EXPECT_TRUE(c.WriteToFileConfig->IsEnabled);
  EXPECT_EQ(c.WriteToFileConfig->Path, "/tmp/ignored.log");
  EXPECT_TRUE(Uuid::Parse(c.NodeID));

  auto second = InitLogger("", "json", false, false, false, "", false, "", "");
  ASSERT_TRUE(second);
  // Without "APP_VERSION": the version stamped into the binary.
  EXPECT_EQ((*second)->Cfg().ServiceVersion, BuildVersion());
  EXPECT_FALSE(BuildVersion().empty());
  EXPECT_NE((*second)->Cfg().NodeID, c.NodeID);

  auto bad = InitLogger("verbose", "json", false, false, false, "", false, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "can't create logger: [logger] failed to parse log level: unrecognized level: "
            "\"verbose\"");
  auto bad_encoding = InitLogger("info", "", false, false, false, "", false, "", "");
  ASSERT_FALSE(bad_encoding);
  EXPECT_THAT(bad_encoding.error().Text(),
              StartsWith("can't create logger: [logger] failed to build logger: "));
}

TEST(ContextLoggerTest, CarriedThroughTheContextElseDiscarding) {
  EXPECT_FALSE(LoggerFromContext(Context::Background())->Enabled(Level::kFatal));
  Captured out;
  auto logger = MustBuild(BaseConfig(), out);
  const Context ctx = ContextWithLogger(Context::Background(), logger->Log()->Named("req"));
  const Context child = ctx.WithValue("other", 1);
  LoggerFromContext(child)->Info("through the context");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_THAT(out.lines[0], HasSubstr("\"logger\":\"req\""));
  EXPECT_THAT(out.lines[0], Not(HasSubstr("stacktrace")));
}

}  // namespace
}  // namespace md::logging
