#include "app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/config/config_loader.h"
#include "util/uuid.h"

namespace md::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A configuration file that is removed when the test ends.
class TempConfig {
 public:
  // The suffix matters because the loader rejects some file types by extension, as the ".toml"
  // case shows. It must follow the six X characters, and mkstemps needs its length to find them:
  // ".yaml" gives 5.
  explicit TempConfig(const std::string& yaml, const std::string& suffix = ".yaml") {
    std::string templ = ::testing::TempDir() + "md-config-XXXXXX" + suffix;
    const int fd = ::mkstemps(templ.data(), static_cast<int>(suffix.size()));
    if (fd < 0) std::abort();
    ::close(fd);
    // mkstemps replaces the X characters in the buffer itself, so the real name can be taken only
    // after the call.
    path_ = templ;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a test can load it.
    std::ofstream(path_) << yaml;
  }
  ~TempConfig() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // The 1 lets setenv replace an existing value. The destructor removes the variable and does not
  // restore an earlier value. Only the name pointer is kept, so the name must outlive the object;
  // string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The file is deleted when this function returns, which is fine because parsing has finished and
// the record holds its own values. A failed load yields the error and not a half-filled record.
Result<Config> Load(const std::string& yaml) {
  TempConfig file(yaml);
  Config c = New();
  auto st = ParseCommonConfig(file.path(), c);
  if (!st) return st.error();
  return c;
}

// The start time is bracketed by clock readings taken before and after construction, so no exact
// value is needed. 36 is the length of a UUID in its text form: 32 hex digits and 4 hyphens.
TEST(ConfigNewTest, FreshRecordHasStartTimeAndRandomServiceID) {
  const auto before = std::chrono::system_clock::now();
  const Config a = New();
  const Config b = New();
  EXPECT_GE(a.GetStartAt(), before);
  EXPECT_LE(a.GetStartAt(), std::chrono::system_clock::now());
  EXPECT_TRUE(Uuid::Parse(a.GetServiceID()));
  EXPECT_EQ(a.GetServiceID().size(), 36u);
  EXPECT_NE(a.GetServiceID(), b.GetServiceID());
  EXPECT_TRUE(a.Services.grpc.empty());
  EXPECT_EQ(a.Listen.http.port, 0);
}

TEST(ConfigTest, IsDevEnvIgnoresLetterCase) {
  Config c;
  for (const char* mode : {"DEV", "dev", "Dev"}) {
    c.Mode = mode;
    EXPECT_TRUE(c.IsDevEnv()) << mode;
  }
  // The whole word must match: "DEV " fails because of its trailing blank and "development"
  // because it is longer. An empty mode is not a development mode either.
  for (const char* mode : {"", "PROD", "development", "DEV "}) {
    c.Mode = mode;
    EXPECT_FALSE(c.IsDevEnv()) << mode;
  }
}

TEST(ConfigTest, ServicesGRPCLookupAndValidation) {
  Config c;
  c.Services.grpc["B"] = std::make_shared<GRPCClient>();
  c.Services.grpc["C"] = std::make_shared<GRPCClient>();

  // The pair separates presence from content: the flag says whether the key exists, and the
  // pointer may still be null, as the later nil case shows. Callers must check both.
  auto [entry, found] = c.GetServicesGRPCByName("B");
  EXPECT_TRUE(found);
  EXPECT_NE(entry, nullptr);
  EXPECT_FALSE(c.GetServicesGRPCByName("A").second);

  // The record holds B and C while A and B are wanted, so C is extra and A is missing. Both
  // problems are collected into one message, extras first, instead of stopping at the first.
  auto st = c.ValidateServicesGRPC({"A", "B"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "grpc services are not valid: [grpc service C extra data in config grpc service A not "
            "found in config]");

  EXPECT_TRUE(c.ValidateServicesGRPC({"B", "C"}));

  // A listed name whose entry is empty is reported as nil and as missing.
  c.Services.grpc["B"] = nullptr;
  auto [nil_entry, nil_found] = c.GetServicesGRPCByName("B");
  EXPECT_TRUE(nil_found);
  EXPECT_EQ(nil_entry, nullptr);
  // B now yields two entries in the message, nil and not found, although the lookup above reports
  // it as found. Validation therefore demands a usable entry, not just a key.
  st = c.ValidateServicesGRPC({"B", "C"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "grpc services are not valid: [grpc service B is nil grpc service B not found in "
            "config]");
}

// One document that mixes the accepted spellings: quoted and bare numbers and booleans, lists as
// sequences or comma-separated text, durations with units or as a plain count. It also holds
// unknown keys at several depths, which must not make the load fail, and a service with no value.
// The expectations in the next test are tied to these literals, so change both together.
constexpr const char* kFullConfig = R"(
mode: dev
logging:
  level: INFO
  encoding: json
  development: false
  disableCaller: true
  disableStacktrace: "true"
  requestIDFieldName: x-request-id
  writeToFile:
    isEnabled: true
    path: /tmp/md.log
  applicationName: media-delivery
listen:
  http:
    isEnabled: true
    host: 127.0.0.1
    port: 8080
    maxRequestProcessingTime: 30s
    ssl:
      isEnabled: false
      server: {cert: cert.pem, privateKey: key.pem}
    security:
      corsAllowOrigin: [https://a.example, https://b.example]
      corsMaxAge: 12h
      corsAllowHeaders: X-One,X-Two
      jwt: {accessSecret: s}
  grpc:
    port: "9000"
    maxConcurrentStreams: 100
    maxRequestProcessingTime: 1m30s
    chunkSize: 65536
  pprof: {isEnabled: yes, host: localhost, port: 6060}
  monitoring: {port: 9100}
infrastructure:
  postgresql:
    rw: {host: db, port: 5432, someFutureKey: {nested: [1, 2]}}
  redis:
    mainDB: {hosts: "r1:6379,r2:6379", db: 2}
  tracing:
    main:
      isEnabled: true
      host: collector
      applicationName: md
      samplerTraceIDRatioBased: 0.25
  s3:
    main:
      host: s3.local:9000
      accessKey: AK
      secretKey: SK
      bucketName: media
      useSSL: false
    Archive-2:
      host: s3.archive:9000
      bucketName: archive
      useSSL: true
      insecureSkipVerify: true
      storePrivateKey: priv
      storePublicKey: pub
services:
  grpc:
    api_video_service:
      hosts: [video:50051]
      requestTimeOut: 5s
      connectTimeOut: 5000000000
      connections: {minOpenConns: 1, maxOpenConns: "4", connMaxLifetime: 1h}
      ssl:
        isEnabled: true
        server: {insecureSkipVerify: true, caCert: ca.pem}
        client: {privateKey: k.pem, cert: c.pem}
    client_api:
      hosts: users:50051
    media_gate:
urls:
  web: https://web.example
  nested: {ignored: true}
application:
  murn_video_link: https://video.example/
  grpc_server_enabled: true
  grpc_client_enabled: "false"
  delivery_mode: proxy
  max_user_downloads_count_per_minute: 120
  download_limit_rate: 1.5
unknownTopLevel: {anything: [goes]}
)";

TEST(ParseCommonConfigTest, DecodesEveryReadSection) {
  auto c = Load(kFullConfig);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->IsDevEnv());

  EXPECT_EQ(c->Logging.level, "INFO");
  EXPECT_EQ(c->Logging.encoding, "json");
  EXPECT_TRUE(c->Logging.disableCaller);
  EXPECT_TRUE(c->Logging.disableStacktrace);
  EXPECT_EQ(c->Logging.requestIDFieldName, "x-request-id");
  EXPECT_TRUE(c->Logging.writeToFile.isEnabled);
  EXPECT_EQ(c->Logging.writeToFile.path, "/tmp/md.log");
  EXPECT_EQ(c->Logging.applicationName, "media-delivery");

  const auto& http = c->Listen.http;
  EXPECT_EQ(http.host, "127.0.0.1");
  EXPECT_EQ(http.port, 8080);
  EXPECT_EQ(http.maxRequestProcessingTime, 30s);
  EXPECT_EQ(http.ssl.server.cert, "cert.pem");
  EXPECT_EQ(http.ssl.server.privateKey, "key.pem");
  EXPECT_EQ(http.security.corsAllowOrigin,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(http.security.corsMaxAge, 12h);
  EXPECT_EQ(http.security.corsAllowHeaders, (std::vector<std::string>{"X-One", "X-Two"}));
  EXPECT_EQ(http.security.jwt.accessSecret, "s");
  EXPECT_EQ(c->Listen.grpc.port, 9000);
  EXPECT_EQ(c->Listen.grpc.maxConcurrentStreams, 100u);
  // Units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c->Listen.grpc.maxRequestProcessingTime, 90s);
  EXPECT_EQ(c->Listen.grpc.chunkSize, 65536u);
  EXPECT_TRUE(c->Listen.pprof.isEnabled);
  EXPECT_EQ(c->Listen.pprof.port, 6060);

  EXPECT_EQ(c->Infrastructure.postgresql.rw.port, 5432);
  EXPECT_EQ(c->Infrastructure.redis.mainDB.hosts, (std::vector<std::string>{"r1:6379", "r2:6379"}));
  const auto& tracing = c->Infrastructure.tracing.main;
  EXPECT_TRUE(tracing.isEnabled);
  EXPECT_EQ(tracing.host, "collector");
  EXPECT_EQ(tracing.applicationName, "md");
  EXPECT_DOUBLE_EQ(tracing.samplerTraceIDRatioBased, 0.25);

  // The store map holds every entry, with the store ID as written; `main` also fills the shared
  // record.
  ASSERT_EQ(c->LocalInfra.S3.size(), 2u);
  // Store IDs are data, not field names, so the capital letter must survive even though field
  // names are matched without regard to case. Lower-casing every key while loading would make this
  // at() throw.
  const auto& archive = c->LocalInfra.S3.at("Archive-2");
  EXPECT_EQ(archive.host, "s3.archive:9000");
  EXPECT_TRUE(archive.useSSL);
  EXPECT_TRUE(archive.insecureSkipVerify);
  EXPECT_EQ(archive.storePrivateKey, "priv");
  EXPECT_EQ(archive.storePublicKey, "pub");
  EXPECT_EQ(c->LocalInfra.S3.at("main").bucketName, "media");
  EXPECT_EQ(c->Infrastructure.s3.main.host, "s3.local:9000");
  EXPECT_EQ(c->Infrastructure.s3.main.accessKey, "AK");
  EXPECT_EQ(c->Infrastructure.s3.main.secretKey, "SK");

  // The count includes media_gate, which has no value in the file. It stays in the map with a null
  // pointer, so code that walks the map must expect null entries.
  ASSERT_EQ(c->Services.grpc.size(), 3u);
  const auto video = c->Services.grpc.at("api_video_service");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->hosts, std::vector<std::string>{"video:50051"});
  EXPECT_EQ(video->requestTimeOut, 5s);
  EXPECT_EQ(video->connectTimeOut, 5s);  // a count of nanoseconds reads the same
  EXPECT_EQ(video->connections.minOpenConns, 1);
  EXPECT_EQ(video->connections.maxOpenConns, 4);
  EXPECT_EQ(video->connections.connMaxLifetime, 1h);
  EXPECT_TRUE(video->ssl.isEnabled);
  EXPECT_TRUE(video->ssl.server.insecureSkipVerify);
  EXPECT_EQ(video->ssl.server.caCert, "ca.pem");
  EXPECT_EQ(video->ssl.client.privateKey, "k.pem");
  EXPECT_EQ(video->ssl.client.cert, "c.pem");
  EXPECT_EQ(c->Services.grpc.at("client_api")->hosts, std::vector<std::string>{"users:50051"});
  auto [gate, gate_found] = c->GetServicesGRPCByName("media_gate");
  EXPECT_TRUE(gate_found);
  EXPECT_EQ(gate, nullptr);

  EXPECT_EQ(c->Urls.values.at("web"), "https://web.example");
  // URL values are a flat map of texts; an entry that is itself a map is dropped without an error.
  EXPECT_EQ(c->Urls.values.count("nested"), 0u);

  const auto& app = c->Application;
  EXPECT_EQ(app.MurnVideoLink, "https://video.example/");
  EXPECT_TRUE(app.GrpcServerEnabled);
  EXPECT_FALSE(app.GrpcClientEnabled);
  EXPECT_EQ(app.DeliveryMode, "proxy");
  EXPECT_EQ(app.MaxUserDownloadsCountPerMinute, 120);
  EXPECT_DOUBLE_EQ(app.DownloadLimitRate, 1.5);
}

// The front-door keys. The trusted proxies tell "not given" (null or absent) from "given, empty":
// the first keeps the forwarding headers of every peer, the second trusts nobody's.
TEST(ParseCommonConfigTest, FrontDoorLimitsAndTrustedProxies) {
  auto c = Load(
      "listen:\n  http:\n    readHeaderTimeout: 1500ms\n    idleTimeout: 2m\n"
      "    maxConnections: 5000\n    trustedProxies: [10.0.0.0/8, \"::1\"]\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Listen.http.readHeaderTimeout, 1500ms);
  EXPECT_EQ(c->Listen.http.idleTimeout, 2min);
  EXPECT_EQ(c->Listen.http.maxConnections, 5000u);
  EXPECT_EQ(c->Listen.http.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));

  // Going through the cases: an absent key and a key without a value both give nullopt, [] gives
  // an empty list, and a single text is split at commas with the blank after the comma removed.
  const struct {
    const char* yaml;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"listen: {http: {port: 1}}\n", std::nullopt},
      {"listen: {http: {trustedProxies: }}\n", std::nullopt},
      {"listen: {http: {trustedProxies: []}}\n", std::vector<std::string>{}},
      {"listen: {http: {trustedProxies: \"192.0.2.1, 10.0.0.0/8\"}}\n",
       std::vector<std::string>{"192.0.2.1", "10.0.0.0/8"}},
  };
  for (const auto& k : cases) {
    auto got = Load(k.yaml);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Listen.http.trustedProxies, k.want) << k.yaml;
  }
  // The file supplies an empty list, yet the key is present, so the variable can replace it. Its
  // text is split at commas like a text value in the file; the colons in "::1" do not divide it.
  ScopedEnv env("LISTEN_HTTP_TRUSTEDPROXIES", "127.0.0.1,::1");
  auto over = Load("listen: {http: {trustedProxies: []}}\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Listen.http.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(ParseCommonConfigTest, OnlyApplicationAndLoggingLeavesTheRestEmpty) {
  // Kept as a second copy because each New() draws a new service ID; comparing with another fresh
  // record would fail even if loading preserved the ID.
  const Config fresh = New();
  TempConfig file("logging: {level: debug, encoding: console}\napplication: {delivery_mode: s3}\n");
  Config c = fresh;
  ASSERT_TRUE(ParseCommonConfig(file.path(), c));
  EXPECT_EQ(c.Logging.level, "debug");
  EXPECT_EQ(c.Application.DeliveryMode, "s3");
  EXPECT_EQ(c.Mode, "");
  EXPECT_EQ(c.Listen.http.port, 0);
  EXPECT_TRUE(c.Listen.http.security.corsAllowOrigin.empty());
  EXPECT_TRUE(c.Services.grpc.empty());
  EXPECT_TRUE(c.LocalInfra.S3.empty());
  EXPECT_FALSE(c.Infrastructure.tracing.main.isEnabled);
  // Loading keeps what New() made.
  EXPECT_EQ(c.GetServiceID(), fresh.GetServiceID());
  EXPECT_EQ(c.GetStartAt(), fresh.GetStartAt());
}

// Each case pairs a small document with a check of the fields it should fill. All of them must
// load without an error, including the empty file, which simply leaves the fields at their
// defaults.
TEST(ParseCommonConfigTest, TolerantDecoding) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"keys match without regard to case", "LOGGING: {RequestIdFieldName: rid, LEVEL: warn}",
       [](const Config& c) {
         EXPECT_EQ(c.Logging.requestIDFieldName, "rid");
         EXPECT_EQ(c.Logging.level, "warn");
       }},
      {"the last of two spellings wins", "logging: {level: info, Level: error}",
       [](const Config& c) { EXPECT_EQ(c.Logging.level, "error"); }},
      {"quoted numbers and booleans", "listen: {http: {port: '8081', isEnabled: 'TRUE'}}",
       [](const Config& c) {
         EXPECT_EQ(c.Listen.http.port, 8081);
         EXPECT_TRUE(c.Listen.http.isEnabled);
       }},
      {"a list as one comma-separated text",
       "listen: {http: {security: {corsAllowOrigin: 'https://a.example,https://b.example'}}}",
       [](const Config& c) {
         EXPECT_EQ(c.Listen.http.security.corsAllowOrigin,
                   (std::vector<std::string>{"https://a.example", "https://b.example"}));
       }},
      {"a duration as text and as nanoseconds",
       "services: {grpc: {a: {requestTimeOut: 5s, connectTimeOut: 5000000000}}}",
       [](const Config& c) {
         // The map holds shared pointers, so the entry is dereferenced here; at() throws if the
         // service was not loaded. The plain number counts nanoseconds: 5,000,000,000 of them make
         // the same 5 seconds as the text form.
         const auto& a = *c.Services.grpc.at("a");
         EXPECT_EQ(a.requestTimeOut, 5s);
         EXPECT_EQ(a.requestTimeOut, a.connectTimeOut);
       }},
      {"numbers kept as text in text fields", "application: {murn_video_link: 0123}",
       [](const Config& c) { EXPECT_EQ(c.Application.MurnVideoLink, "0123"); }},
      {"null values leave fields empty", "listen: {http: {port: ~, host: }}\nlogging:",
       [](const Config& c) {
         EXPECT_EQ(c.Listen.http.port, 0);
         EXPECT_EQ(c.Listen.http.host, "");
       }},
      {"unknown keys and unread sections are ignored",
       "infrastructure: {kafka: {brokers: [k1, k2], extra: {deep: [1]}}, "
       "consul: {main: {hosts: c1}}, newThing: 5}\nlisten: {wss: {port: 1, x: y}}",
       [](const Config& c) {
         EXPECT_EQ(c.Infrastructure.kafka.brokers, (std::vector<std::string>{"k1", "k2"}));
         EXPECT_EQ(c.Listen.wss.port, 1);
       }},
      {"a JSON-style document", R"({"application": {"download_limit_rate": "2"}})",
       [](const Config& c) { EXPECT_DOUBLE_EQ(c.Application.DownloadLimitRate, 2.0); }},
      {"an empty file", "", [](const Config& c) { EXPECT_EQ(c.Logging.level, ""); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Load(tc.yaml);
    // The assertion must come before the check, which dereferences the result. On failure it ends
    // the whole test, so later cases do not run; the trace above tells which case it was.
    ASSERT_TRUE(c) << c.error().Text();
    tc.check(*c);
  }
}

// The message gives the full dotted path of the key as spelled in the file, followed by the
// offending text and target type. Port limits follow from uint16: 70000 exceeds 65535 and -1 is
// below 0, so both are out of range, whereas "abc" is a syntax error.
TEST(ParseCommonConfigTest, ValuesThatCannotBeConvertedNameTheKey) {
  struct Case {
    const char* yaml;
    const char* want;  // after "unmarshal config, file=[<path>]: "
  };
  const Case cases[] = {
      {"listen: {http: {port: abc}}",
       "listen.http.port: cannot parse \"abc\" as uint16: invalid syntax"},
      {"listen: {http: {port: 70000}}",
       "listen.http.port: cannot parse \"70000\" as uint16: value out of range"},
      {"listen: {grpc: {port: -1}}",
       "listen.grpc.port: cannot parse \"-1\" as uint16: value out of range"},
      {"logging: {development: maybe}",
       "logging.development: cannot parse \"maybe\" as bool: invalid syntax"},
      {"services: {grpc: {x: {requestTimeOut: 5 parsecs}}}",
       "services.grpc.x.requestTimeOut: cannot parse \"5 parsecs\" as duration"},
      {"application: {max_user_downloads_count_per_minute: many}",
       "application.max_user_downloads_count_per_minute: cannot parse \"many\" as int64"},
      {"listen: just-text", "listen: expected a map, got a text"},
      {"logging: {level: [a, b]}", "logging.level: expected a text, got a list"},
      {"services: {grpc: {x: 5}}", "services.grpc.x: expected a map, got a text"},
      // Unread sections are tolerant of unknown keys, not of values of the wrong type.
      {"infrastructure: {postgresql: {rw: {port: abc}}}",
       "infrastructure.postgresql.rw.port: cannot parse \"abc\" as uint16"},
      {"infrastructure: {s3: {main: {useSSL: perhaps}}}",
       "infrastructure.s3.main.useSSL: cannot parse \"perhaps\" as bool: invalid syntax"},
  };
  for (const auto& tc : cases) {
    TempConfig file(tc.yaml);
    Config c = New();
    // A marker set before the load. If decoding wrote straight into the caller's record, or reset
    // it before failing, this value would be lost.
    c.Mode = "untouched";
    auto st = ParseCommonConfig(file.path(), c);
    ASSERT_FALSE(st) << tc.yaml;
    // Only the start of the message is compared, so some expected texts stop after the type and
    // leave the reason open.
    EXPECT_THAT(st.error().Text(),
                StartsWith("unmarshal config, file=[" + file.path() + "]: " + tc.want));
    EXPECT_EQ(c.Mode, "untouched") << "a failed load leaves the record alone";
  }
}

// Failures before decoding carry the prefix "read config", while conversion failures carry
// "unmarshal config". This covers a missing path, a missing file, malformed YAML, a root that is
// not a map, an unsupported type and a directory.
TEST(ParseCommonConfigTest, ReadErrors) {
  Config c = New();
  auto st = ParseCommonConfig("", c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("read config, file=[]: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("no configuration file given"));

  st = ParseCommonConfig("/nonexistent/md.yaml", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "read config, file=[/nonexistent/md.yaml]: open /nonexistent/md.yaml: no such file or "
            "directory");

  // The bracket is never closed, so the parser itself fails. The expected text stops at "line "
  // because the exact line number is not part of what is checked.
  TempConfig broken("logging:\n  level: [unterminated\n");
  st = ParseCommonConfig(broken.path(), c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(),
              StartsWith("read config, file=[" + broken.path() + "]: yaml: line "));

  // This is well-formed YAML, but the root must be a map of sections, so a list is refused at the
  // reading stage and not by a decoder of some field.
  TempConfig list_root("- a\n- b\n");
  st = ParseCommonConfig(list_root.path(), c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("read config, file=[" + list_root.path() + "]: yaml:"));

  TempConfig toml("a = 1\n", ".toml");
  st = ParseCommonConfig(toml.path(), c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("unsupported config type \"toml\""));

  // The temporary directory surely exists, so opening a path that is not a regular file is what
  // gets tested. Its name depends on the machine, hence the substring match.
  st = ParseCommonConfig(::testing::TempDir(), c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("is a directory"));
}

// A variable name is the dotted key path in upper case with dots turned into underscores:
// services.grpc.client_api.hosts becomes SERVICES_GRPC_CLIENT_API_HOSTS. Underscores already in a
// key stay, so the name alone does not show where the levels divide.
TEST(ParseCommonConfigTest, EnvironmentOverridesKeysPresentInTheFile) {
  const std::string yaml = R"(
logging: {requestIDFieldName: x-request-id, level: info}
listen: {http: {port: 8080}}
services:
  grpc:
    client_api: {hosts: [users:1]}
    media_gate:
)";
  {
    // All variables in this block are set together before one load, so the ignored ones are also
    // shown not to disturb the valid ones. They are removed at the closing brace, which keeps 9090
    // out of the next block.
    ScopedEnv port("LISTEN_HTTP_PORT", "9090");
    ScopedEnv rid("LOGGING_REQUESTIDFIELDNAME", "x-trace");
    ScopedEnv hosts("SERVICES_GRPC_CLIENT_API_HOSTS", "u1:1,u2:2");
    ScopedEnv empty("LOGGING_LEVEL", "");            // empty counts as unset
    ScopedEnv absent("LISTEN_GRPC_PORT", "7000");    // the file has no such key
    ScopedEnv not_leaf("LISTEN_HTTP", "ignored");    // a map is not a value
    ScopedEnv prefixed("MD_LISTEN_HTTP_PORT", "1");  // no prefix is used
    auto c = Load(yaml);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Listen.http.port, 9090);
    EXPECT_EQ(c->Logging.requestIDFieldName, "x-trace");
    EXPECT_EQ(c->Services.grpc.at("client_api")->hosts, (std::vector<std::string>{"u1:1", "u2:2"}));
    EXPECT_EQ(c->Logging.level, "info");
    // The file has no listen.grpc section, so 7000 is ignored and the port keeps its zero default.
    // To make a setting overridable, its key must be written in the file.
    EXPECT_EQ(c->Listen.grpc.port, 0);
  }
  {
    // An override goes through the same conversion as a file value. The file's valid 8080 does not
    // serve as a fallback, and the error names the config key rather than the variable.
    ScopedEnv port("LISTEN_HTTP_PORT", "abc");
    TempConfig file(yaml);
    Config c = New();
    auto st = ParseCommonConfig(file.path(), c);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("listen.http.port: cannot parse \"abc\" as uint16"));
  }
}

LoadNotes NotesOf(const std::string& yaml) {
  TempConfig file(yaml);
  Config c = New();
  LoadNotes notes;
  auto st = ParseCommonConfig(file.path(), c, &notes);
  EXPECT_TRUE(st) << st.error().Text();
  return notes;
}

std::vector<std::string> UnknownTexts(const std::string& yaml) {
  std::vector<std::string> out;
  for (const auto& u : NotesOf(yaml).unknown_keys) out.push_back(u.Text());
  return out;
}

TEST(UnknownKeysTest, EveryKeyASettingReadsIsKnown) {
  // The full file touches every section, store and peer map: only its stray key is unknown.
  EXPECT_THAT(UnknownTexts(kFullConfig),
              ::testing::ElementsAre("unknown configuration key unknownTopLevel"));
}

TEST(UnknownKeysTest, NearestKnownKeyIsSuggested) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"application: {delivery_mod: proxy}",
       "unknown configuration key application.delivery_mod; did you mean "
       "application.delivery_mode?"},
      // A misspelt section is one key, not one per key under it.
      {"aplication: {delivery_mode: proxy, download_limit_rate: 1}",
       "unknown configuration key aplication; did you mean application?"},
      {"listen: {http: {prt: 80}}",
       "unknown configuration key listen.http.prt; did you mean listen.http.port?"},
      {"infrastructure: {s3: {media: {secretkye: x}}}",
       "unknown configuration key infrastructure.s3.media.secretkye; did you mean "
       "infrastructure.s3.media.secretKey?"},
      {"services: {grpc: {client_api: {hosts: [a], requestTimeout: 1s, sll: {}}}}",
       "unknown configuration key services.grpc.client_api.sll; did you mean "
       "services.grpc.client_api.ssl?"},
      // Nothing near: no guess.
      {"application: {colour: blue}", "unknown configuration key application.colour"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(UnknownTexts(c.yaml), ::testing::ElementsAre(c.want)) << c.yaml;
  }
  // Keys match without regard to letter case, and store IDs and peer names are free.
  EXPECT_THAT(UnknownTexts("APPLICATION: {Delivery_Mode: proxy}\n"
                           "infrastructure: {s3: {any-id: {host: h}}}\n"
                           "services: {grpc: {anything: {hosts: [a]}}}\n"
                           "urls: {whatever: http://x}\n"),
              ::testing::IsEmpty());
}

TEST(LoadNotesTest, SettingsAreWrittenOutWithSecretsRedacted) {
  ScopedEnv env("APPLICATION_SHUTDOWN_TIMEOUT", "90s");
  const auto notes = NotesOf(R"(
listen:
  http:
    trustedProxies: [10.0.0.0/8, 127.0.0.1]
    ssl:
      server:
        cert: /etc/md/tls.crt
        privateKey: |
          -----BEGIN PRIVATE KEY-----
          abc
          -----END PRIVATE KEY-----
  grpc:
    ssl: {server: {privateKey: /etc/md/grpc.key}}
infrastructure:
  s3:
    media: {accessKey: AKID, secretKey: hush, storePrivateKey: k, useSSL: yes}
security: {}
application:
  shutdown_timeout: 5s
  download_limit_rate: 2.5
)");
  std::map<std::string, std::string> got;
  for (const auto& s : notes.settings) got[s.path] = s.value;
  const std::map<std::string, std::string> want = {
      {"listen.http.trustedProxies", "[10.0.0.0/8, 127.0.0.1]"},
      {"listen.http.ssl.server.cert", "/etc/md/tls.crt"},
      {"listen.http.ssl.server.privateKey", "<redacted>"},
      {"listen.grpc.ssl.server.privateKey", "/etc/md/grpc.key"},  // a path is no secret
      {"infrastructure.s3.media.accessKey", "AKID"},
      {"infrastructure.s3.media.secretKey", "<redacted>"},
      {"infrastructure.s3.media.storePrivateKey", "<redacted>"},
      {"infrastructure.s3.media.useSSL", "true"},
      {"application.shutdown_timeout", "1m30s"},  // the override, as a start uses it
      {"application.download_limit_rate", "2.5"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace md::config
