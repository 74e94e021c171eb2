#pragma once
// The configuration record: the sections shared by the service family ("Common"), the named S3
// stores and the service's own `application` section. Filled once at start by ParseCommonConfig
// (config_loader.h) and read-only afterwards. A key absent from the file leaves its field empty.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace md::config {

using Duration = std::chrono::nanoseconds;

struct WriteToFile {
  bool isEnabled = false;
  std::string path;
};

struct Logging {
  std::string level;
  std::string encoding;
  bool development = false;
  bool disableCaller = false;
  bool disableStacktrace = false;
  std::string requestIDFieldName;
  WriteToFile writeToFile;
  std::string applicationName;
};

struct SSLServerPair {
  std::string cert;
  std::string privateKey;
  // CA whose client certificates the gRPC API requires (listen.grpc only); empty: none required.
  std::string caCert;
};

struct SSL {
  bool isEnabled = false;
  SSLServerPair server;
};

struct JWT {
  std::string accessSecret;
};
struct IntegrationToken {
  std::string secret;
};

struct Security {
  std::vector<std::string> corsAllowOrigin;
  Duration corsMaxAge{0};
  std::vector<std::string> corsAllowHeaders;
  JWT jwt;
  IntegrationToken integrationToken;
};

struct HTTPListen {
  bool isEnabled = false;
  std::string host;
  std::uint16_t port = 0;
  Duration maxRequestProcessingTime{0};
  SSL ssl;
  Security security;
  // Front-door limits; 0 (absent) takes the built-in default.
  Duration readHeaderTimeout{0};
  Duration idleTimeout{0};
  // How long the client may take to take one 256 KiB slice of an answer.
  Duration writeTimeout{0};
  std::uint64_t maxConnections = 0;
  // Absent: forwarding headers are taken from every peer; present (even empty): only from these.
  std::optional<std::vector<std::string>> trustedProxies;
};

struct GRPCListen {
  bool isEnabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t maxConcurrentStreams = 0;
  Duration maxRequestProcessingTime{0};
  std::uint64_t chunkSize = 0;
  SSL ssl;
  // Largest request message of the own gRPC API, in bytes; 0 or absent: 64 KiB.
  std::int64_t maxReceiveMessageSize = 0;
  // Connections the own gRPC API holds at once; 0 or absent: derived from the descriptor limit.
  std::int64_t maxConnections = 0;
};

struct SimpleListen {
  bool isEnabled = false;
  std::string host;
  std::uint16_t port = 0;
  Duration maxRequestProcessingTime{0};
};

struct Listen {
  HTTPListen http;
  GRPCListen grpc;
  SimpleListen pprof;
  SimpleListen wss;
  SimpleListen monitoring;
};

// Shared sections this service decodes and never reads: kept as generic key/value trees.
struct Database {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string dbName;
  std::string sslMode;
  std::int64_t maxOpenConns = 0;
  std::int64_t maxIdleConns = 0;
  Duration connMaxLifetime{0};
};
struct Postgresql {
  Database rw;
  Database ro;
};
struct RedisDB {
  std::vector<std::string> hosts;
  std::string password;
  std::int64_t db = 0;
};
struct Redis {
  RedisDB mainDB;
  RedisDB channels;
};
struct Kafka {
  std::vector<std::string> brokers;
  std::string groupID;
  std::string topic;
};

struct TracingSSLServer {
  bool insecureSkipVerify = false;
  std::string caCert;
};
struct TracingSSLClient {
  std::string privateKey;
  std::string cert;
};
struct TracingSSL {
  bool isEnabled = false;
  TracingSSLServer server;
  TracingSSLClient client;
};
struct TracingMain {
  bool isEnabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::string applicationName;
  double samplerTraceIDRatioBased = 0;
  std::string environment;
  TracingSSL ssl;
};
struct Tracing {
  TracingMain main;
};
struct HostEntry {
  std::vector<std::string> hosts;
  std::string user;
  std::string password;
  std::string keyspace;
  std::string database;
};
struct Cassandra {
  HostEntry main;
};
struct Clickhouse {
  HostEntry main;
};
struct SharedS3 {
  std::string host;
  std::string accessKey;
  std::string secretKey;
  std::string bucketName;
  bool useSSL = false;
};
struct SharedS3Section {
  SharedS3 main;
};
struct Consul {
  HostEntry main;
};

struct Infrastructure {
  Postgresql postgresql;
  Redis redis;
  Kafka kafka;
  Tracing tracing;
  Cassandra cassandra;
  Clickhouse clickhouse;
  SharedS3Section s3;
  Consul consul;
};

struct GRPCConnections {
  std::int64_t minOpenConns = 0;
  std::int64_t maxOpenConns = 0;
  Duration connMaxLifetime{0};
  Duration connMaxIdleTime{0};
};
struct GRPCClientSSLServer {
  bool insecureSkipVerify = false;
  std::string caCert;
};
struct GRPCClientSSLClient {
  std::string privateKey;
  std::string cert;
};
struct GRPCClientSSL {
  bool isEnabled = false;
  GRPCClientSSLServer server;
  GRPCClientSSLClient client;
};

// One gRPC peer's client record.
struct GRPCClient {
  bool isMock = false;
  std::vector<std::string> hosts;
  Duration requestTimeOut{0};
  Duration connectTimeOut{0};
  GRPCConnections connections;
  GRPCClientSSL ssl;
};

struct Services {
  // A key present with no value maps to null.
  std::map<std::string, std::shared_ptr<GRPCClient>> grpc;
};

struct Urls {
  // Fifteen web addresses of the family; decoded and not read here.
  std::map<std::string, std::string> values;
};

struct Common {
  std::chrono::system_clock::time_point startAt;
  std::string serviceID;
  std::string Mode;
  config::Logging Logging;
  config::Listen Listen;
  config::Infrastructure Infrastructure;
  config::Services Services;
  config::Urls Urls;

  const std::string& GetServiceID() const { return serviceID; }
  std::chrono::system_clock::time_point GetStartAt() const { return startAt; }
  bool IsDevEnv() const;
  // The peer entry and whether it exists (a present key with no value exists and is null).
  std::pair<std::shared_ptr<GRPCClient>, bool> GetServicesGRPCByName(const std::string& name) const;
  // One error listing every problem: "grpc services are not valid: [...]".
  Status ValidateServicesGRPC(const std::vector<std::string>& names) const;
};

// One S3 store.
struct S3 {
  std::string host;
  std::string accessKey;
  std::string secretKey;
  std::string bucketName;
  bool useSSL = false;
  bool insecureSkipVerify = false;
  std::string storePrivateKey;
  std::string storePublicKey;
};

struct LocalInfrastructure {
  // Store ID -> store. Ordered by ID, which is the order stores are connected and checked in.
  std::map<std::string, config::S3> S3;
};

struct CommonLocal : Common {
  LocalInfrastructure LocalInfra;  // the `infrastructure.s3` map
};

struct Application {
  std::string MurnVideoLink;
  bool GrpcServerEnabled = false;
  bool GrpcClientEnabled = false;
  std::string DeliveryMode;
  std::int64_t MaxUserDownloadsCountPerMinute = 0;
  double DownloadLimitRate = 0;
  // MiB: the largest file read whole into memory (documents, local copies of cloud files); 0 or
  // absent: 512.
  std::int64_t WholeBodyLimitMB = 0;
  // MiB: all bytes held whole in memory at once, process-wide (whole-body reads and the answers
  // of the gRPC API); 0 or absent: 1024.
  std::int64_t WholeBodyBudgetMB = 0;
  // The longest a whole-body read may take, however slowly the store keeps sending; 0 or absent:
  // 30 s.
  Duration WholeBodyTimeout{0};
  // How long a stop on SIGTERM/SIGINT lets requests in flight finish; 0 or absent: 25 s.
  Duration ShutdownTimeout{0};
  // Seconds the Cache-Control of each kind of answer lets a cache keep it; 0 or absent: the
  // default (app/options.h).
  std::int64_t CacheSegmentsMaxAge = 0;
  std::int64_t CacheMasterPlaylistMaxAge = 0;
  std::int64_t CachePlaylistsMaxAge = 0;
  std::int64_t CacheRecordFilesMaxAge = 0;
};

struct Config : CommonLocal {
  config::Application Application;
};

// A fresh record: start time now, a random service ID, everything else empty.
Config New();

}  // namespace md::config
