#include "app/config/config_loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "app/config/decode.h"
#include "util/strings.h"

namespace md::config {

namespace {

// The file's values as a plain tree; map entries keep their document order and spelling.
struct Tree {
  // kNull stands for a key written without a value. The scalar decoders take it as "not set" and
  // keep what the field already holds.
  enum class Kind { kNull, kScalar, kList, kMap };
  // A std::pair of a Tree could not be formed here, where Tree is still incomplete.
  struct Entry;
  // Decides which of the three members below carries the value; the others stay empty, and for
  // kNull all three do.
  Kind kind = Kind::kNull;
  std::string scalar;
  std::vector<Tree> list;
  std::vector<Entry> map;
};

struct Tree::Entry {
  std::string key;
  Tree value;
};

// Deepest level ToTree accepts, counting the root as 0: a node at depth 64 is converted, one at 65
// is refused. This bounds the recursion of ToTree and also of the override and decode passes,
// which walk the tree it built.
constexpr int kMaxDepth = 64;

// "open <path>: no such file or directory", the way the error of a failed open reads.
std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  return fmt::format("{} {}: {}", op, path, reason);
}

// Reads blocks until read returns 0, so the size need not be known beforehand. An empty file gives
// an empty string rather than an error, and the descriptor is closed on both ways out after a
// successful open.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(SysError("open", path, errno));
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the message would then give the wrong
      // reason.
      const int err = errno;
      ::close(fd);
      return Error(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Copies a node and everything below it, so the later passes can change values without touching
// yaml-cpp's shared nodes: an anchor used in two places becomes two separate values, and an
// override of one leaves the other alone. The first child that fails ends the whole conversion.
Result<Tree> ToTree(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return Error("yaml: document nested too deeply");
  Tree t;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return t;
    case YAML::NodeType::Scalar:
      t.kind = Tree::Kind::kScalar;
      // Only the text is kept, so 8080 and "8080" look the same from here on. The type of the
      // field it is decoded into decides how it is read.
      t.scalar = node.Scalar();
      return t;
    case YAML::NodeType::Sequence:
      t.kind = Tree::Kind::kList;
      for (const auto& item : node) {
        auto child = ToTree(item, depth + 1);
        if (!child) return child.error();
        t.list.push_back(std::move(*child));
      }
      return t;
    case YAML::NodeType::Map:
      t.kind = Tree::Kind::kMap;
      for (const auto& entry : node) {
        // Keys that are not plain text (lists, maps, null) name no field.
        if (!entry.first.IsScalar()) continue;
        auto child = ToTree(entry.second, depth + 1);
        if (!child) return child.error();
        t.map.push_back({entry.first.Scalar(), std::move(*child)});
      }
      return t;
  }
  return t;
}

// yaml-cpp reports problems by throwing; the exceptions are turned into an Error here, so callers
// need only check the result.
Result<Tree> ParseYaml(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    auto tree = ToTree(root, 0);
    if (!tree) return tree;
    // An empty document is accepted as a configuration that sets nothing. A bare list or text has
    // no keys to match against fields and is refused.
    if (tree->kind != Tree::Kind::kNull && tree->kind != Tree::Kind::kMap) {
      return Error("yaml: the document is not a map of keys");
    }
    return tree;
  } catch (const YAML::ParserException& e) {
    return Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(fmt::format("yaml: {}", e.what()));
  }
}

// Every key present in the file (each value that is not a map) can be replaced by the
// environment variable named after its path; an empty variable counts as unset.
void ApplyEnvOverrides(Tree& t, const std::string& path) {
  // Maps are only walked through, never replaced as a whole. For the rest the path builds the
  // variable name: listen.http.port is looked up as LISTEN_HTTP_PORT. A key written without a
  // value can be filled this way too, but a key missing from the file is never looked up.
  if (t.kind == Tree::Kind::kMap) {
    for (auto& [key, child] : t.map) {
      ApplyEnvOverrides(child, path.empty() ? key : path + "." + key);
    }
    return;
  }
  std::string name = ToUpper(path);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return;
  // Starts from a fresh tree so that no old list items remain. A list overridden with "a,b"
  // therefore reaches the list decoder as one comma-separated text.
  t = Tree{};
  t.kind = Tree::Kind::kScalar;
  t.scalar = value;
}

// Each text completes the phrase "expected ..., got ..." in the decoder's messages.
std::string_view KindName(Tree::Kind kind) {
  switch (kind) {
    case Tree::Kind::kNull:
      return "nothing";
    case Tree::Kind::kScalar:
      return "a text";
    case Tree::Kind::kList:
      return "a list";
    case Tree::Kind::kMap:
      return "a map";
  }
  return "a value";
}

// Edit distance between two keys, ignoring letter case (keys are matched that way).
std::size_t KeyDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The last part of a setting's path, lowered: what decides whether its value is shown.
std::string LeafName(const std::string& path) {
  const auto dot = path.rfind('.');
  return ToLower(dot == std::string::npos ? path : path.substr(dot + 1));
}

// Values of these keys are never written out; a private key given as a path is shown, as PEM
// text it is not.
bool IsSecret(const std::string& leaf, const std::string& value) {
  if (leaf == "secretkey" || leaf == "password" || leaf == "accesssecret" || leaf == "secret" ||
      leaf == "storeprivatekey") {
    return true;
  }
  return leaf == "privatekey" && value.find('\n') != std::string::npos;
}

std::string ShowText(const std::string& path, const std::string& value) {
  if (value.empty()) return "\"\"";
  if (IsSecret(LeafName(path), value)) return "<redacted>";
  if (value.find('\n') != std::string::npos) {
    return fmt::format("<PEM text, {} bytes>", value.size());
  }
  return value;
}

// Decodes trees into records, collecting one message per value that cannot be converted. It also
// notes which keys of the file a setting read (the rest are unknown) and the values it decoded.
class Decoder {
 public:
  std::vector<std::string>& Errors() { return errors_; }
  std::vector<Setting>& Settings() { return settings_; }

  // The keys under `t` (the root) that no setting read; a key whose whole section is unknown is
  // reported once, not key by key.
  void CollectUnknown(const Tree& t, const std::string& path, std::vector<UnknownKey>& out) const {
    if (t.kind != Tree::Kind::kMap) return;
    const auto known = known_.find(&t);
    for (const auto& [key, child] : t.map) {
      const std::string full = path.empty() ? key : path + "." + key;
      if (read_.count(&child) != 0) {
        CollectUnknown(child, full, out);
        continue;
      }
      UnknownKey unknown{full, ""};
      if (known != known_.end()) {
        const std::string* best = nullptr;
        std::size_t best_distance = 0;
        for (const auto& candidate : known->second) {
          const std::size_t d = KeyDistance(key, candidate);
          if (best == nullptr || d < best_distance) {
            best = &candidate;
            best_distance = d;
          }
        }
        // Near enough to be a slip of the keyboard rather than another word.
        const std::size_t allowed = std::clamp<std::size_t>(key.size() / 3, 1, 3);
        if (best != nullptr && best_distance <= allowed) {
          unknown.suggestion = path.empty() ? *best : path + "." + *best;
        }
      }
      out.push_back(std::move(unknown));
    }
  }

  // Records the message and lets decoding go on, so one run can show all the bad values. The whole
  // text is compared, path included, so two different complaints about one path are both kept.
  void Fail(const std::string& path, std::string message) {
    std::string text = fmt::format("{}: {}", path, message);
    for (const auto& e : errors_) {
      if (e == text) return;  // the same value decoded into two records
    }
    errors_.push_back(std::move(text));
  }

  // Scalars. A null value leaves the field as it is.
  void Decode(const Tree& t, const std::string& path, std::string& out) {
    if (DecodeText(t, path, out)) Note(path, ShowText(path, out));
  }

  void Decode(const Tree& t, const std::string& path, bool& out) {
    if (!ScalarOrFail(t, path, "bool")) return;
    auto v = ParseBool(t.scalar);
    if (!v) return CannotParse(path, t.scalar, "bool", v.error());
    out = *v;
    Note(path, out ? "true" : "false");
  }

  template <class T>
  requires(std::is_integral_v<T> &&
           !std::is_same_v<T, bool>) void Decode(const Tree& t, const std::string& path, T& out) {
    const std::string type = fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
    if (!ScalarOrFail(t, path, type)) return;
    if constexpr (std::is_signed_v<T>) {
      auto v = ParseSigned(t.scalar, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) return CannotParse(path, t.scalar, type, v.error());
      out = static_cast<T>(*v);
    } else {
      auto v = ParseUnsigned(t.scalar, std::numeric_limits<T>::max());
      if (!v) return CannotParse(path, t.scalar, type, v.error());
      out = static_cast<T>(*v);
    }
    Note(path, fmt::format("{}", out));
  }

  void Decode(const Tree& t, const std::string& path, double& out) {
    if (!ScalarOrFail(t, path, "float64")) return;
    auto v = ParseFloat(t.scalar);
    if (!v) return CannotParse(path, t.scalar, "float64", v.error());
    out = *v;
    Note(path, fmt::format("{}", out));
  }

  void Decode(const Tree& t, const std::string& path, Duration& out) {
    if (!ScalarOrFail(t, path, "duration")) return;
    auto v = ParseDuration(t.scalar);
    if (!v) return CannotParse(path, t.scalar, "duration", v.error());
    out = *v;
    Note(path, FormatDuration(out));
  }

  // A list is a YAML sequence or one comma-separated text.
  void Decode(const Tree& t, const std::string& path, std::vector<std::string>& out) {
    switch (t.kind) {
      case Tree::Kind::kNull:
        return;
      case Tree::Kind::kScalar:
        out = SplitList(t.scalar);
        break;
      case Tree::Kind::kList: {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < t.list.size(); ++i) {
          std::string item;
          DecodeText(t.list[i], fmt::format("{}[{}]", path, i), item);
          items.push_back(std::move(item));
        }
        out = std::move(items);
        break;
      }
      case Tree::Kind::kMap:
        return Fail(path, "expected a list, got a map");
    }
    std::vector<std::string> shown;
    for (const auto& item : out) shown.push_back(ShowText(path, item));
    Note(path, fmt::format("[{}]", fmt::join(shown, ", ")));
  }

  // A value that may be absent: any value present, null excepted, sets it (an empty list too).
  template <class T>
  void Decode(const Tree& t, const std::string& path, std::optional<T>& out) {
    if (t.kind == Tree::Kind::kNull) return;
    T value{};
    Decode(t, path, value);
    // A value of the wrong kind sets the field as well, to an empty value, but the error recorded
    // for it makes ParseCommonConfig drop the whole decoded record.
    out = std::move(value);
  }

  // Maps keyed by the file's own spelling of the key.
  template <class T>
  void Decode(const Tree& t, const std::string& path, std::map<std::string, T>& out) {
    if (!MapOrFail(t, path)) return;
    for (const auto& [key, child] : t.map) {
      read_.insert(&child);
      T value{};
      Decode(child, path + "." + key, value);
      out[key] = std::move(value);
    }
  }

  // A key with no value maps to null.
  template <class T>
  void Decode(const Tree& t, const std::string& path,
              std::map<std::string, std::shared_ptr<T>>& out) {
    if (!MapOrFail(t, path)) return;
    for (const auto& [key, child] : t.map) {
      read_.insert(&child);
      if (child.kind == Tree::Kind::kNull) {
        out[key] = nullptr;
        continue;
      }
      auto value = std::make_shared<T>();
      Decode(child, path + "." + key, *value);
      out[key] = std::move(value);
    }
  }

  // Visits the value of `key` (matched without regard to letter case; the last match wins).
  template <class T>
  void Field(const Tree& t, const std::string& path, std::string_view key, T& out) {
    if (t.kind == Tree::Kind::kMap) {
      known_[&t].emplace_back(key);
      const std::string want = ToLower(key);
      for (const auto& entry : t.map) {
        if (ToLower(entry.key) == want) read_.insert(&entry.value);
      }
    }
    const Tree* found = Find(t, key);
    if (found == nullptr) return;
    Decode(*found, path.empty() ? std::string(key) : path + "." + std::string(key), out);
  }

  // Scans to the end instead of stopping at the first match: with "Port: 1" followed by "port: 2"
  // the result is 2. If the last match has no value, the earlier one is still passed over and the
  // field stays unset. The pointer refers into `t` and is valid only while that tree is unchanged.
  static const Tree* Find(const Tree& t, std::string_view key) {
    if (t.kind != Tree::Kind::kMap) return nullptr;
    const std::string want = ToLower(key);
    const Tree* found = nullptr;
    for (const auto& [k, child] : t.map) {
      if (ToLower(k) == want) found = &child;
    }
    return found;
  }

  // True when `t` can hold a record's fields; null is an empty record.
  bool MapOrFail(const Tree& t, const std::string& path) {
    // Null gives false without a message, so a section header with nothing under it simply keeps
    // the record's defaults.
    if (t.kind == Tree::Kind::kMap) return true;
    if (t.kind != Tree::Kind::kNull) {
      Fail(path, fmt::format("expected a map, got {}", KindName(t.kind)));
    }
    return false;
  }

  // Records of the configuration, one overload each.
  void Decode(const Tree& t, const std::string& p, WriteToFile& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "path", o.path);
  }
  void Decode(const Tree& t, const std::string& p, Logging& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "level", o.level);
    Field(t, p, "encoding", o.encoding);
    Field(t, p, "development", o.development);
    Field(t, p, "disableCaller", o.disableCaller);
    Field(t, p, "disableStacktrace", o.disableStacktrace);
    Field(t, p, "requestIDFieldName", o.requestIDFieldName);
    Field(t, p, "writeToFile", o.writeToFile);
    Field(t, p, "applicationName", o.applicationName);
  }
  void Decode(const Tree& t, const std::string& p, SSLServerPair& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "cert", o.cert);
    Field(t, p, "privateKey", o.privateKey);
    Field(t, p, "caCert", o.caCert);
  }
  void Decode(const Tree& t, const std::string& p, SSL& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "server", o.server);
  }
  void Decode(const Tree& t, const std::string& p, JWT& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "accessSecret", o.accessSecret);
  }
  void Decode(const Tree& t, const std::string& p, IntegrationToken& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "secret", o.secret);
  }
  void Decode(const Tree& t, const std::string& p, Security& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "corsAllowOrigin", o.corsAllowOrigin);
    Field(t, p, "corsMaxAge", o.corsMaxAge);
    Field(t, p, "corsAllowHeaders", o.corsAllowHeaders);
    Field(t, p, "jwt", o.jwt);
    Field(t, p, "integrationToken", o.integrationToken);
  }
  void Decode(const Tree& t, const std::string& p, HTTPListen& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "host", o.host);
    Field(t, p, "port", o.port);
    Field(t, p, "maxRequestProcessingTime", o.maxRequestProcessingTime);
    Field(t, p, "ssl", o.ssl);
    Field(t, p, "security", o.security);
    Field(t, p, "readHeaderTimeout", o.readHeaderTimeout);
    Field(t, p, "idleTimeout", o.idleTimeout);
    Field(t, p, "writeTimeout", o.writeTimeout);
    Field(t, p, "maxConnections", o.maxConnections);
    Field(t, p, "trustedProxies", o.trustedProxies);
  }
  void Decode(const Tree& t, const std::string& p, GRPCListen& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "host", o.host);
    Field(t, p, "port", o.port);
    Field(t, p, "maxConcurrentStreams", o.maxConcurrentStreams);
    Field(t, p, "maxRequestProcessingTime", o.maxRequestProcessingTime);
    Field(t, p, "chunkSize", o.chunkSize);
    Field(t, p, "ssl", o.ssl);
    Field(t, p, "maxReceiveMessageSize", o.maxReceiveMessageSize);
    Field(t, p, "maxConnections", o.maxConnections);
  }
  void Decode(const Tree& t, const std::string& p, SimpleListen& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "host", o.host);
    Field(t, p, "port", o.port);
    Field(t, p, "maxRequestProcessingTime", o.maxRequestProcessingTime);
  }
  void Decode(const Tree& t, const std::string& p, Listen& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "http", o.http);
    Field(t, p, "grpc", o.grpc);
    Field(t, p, "pprof", o.pprof);
    Field(t, p, "wss", o.wss);
    Field(t, p, "monitoring", o.monitoring);
  }
  void Decode(const Tree& t, const std::string& p, Database& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "host", o.host);
    Field(t, p, "port", o.port);
    Field(t, p, "user", o.user);
    Field(t, p, "password", o.password);
    Field(t, p, "dbName", o.dbName);
    Field(t, p, "sslMode", o.sslMode);
    Field(t, p, "maxOpenConns", o.maxOpenConns);
    Field(t, p, "maxIdleConns", o.maxIdleConns);
    Field(t, p, "connMaxLifetime", o.connMaxLifetime);
  }
  void Decode(const Tree& t, const std::string& p, Postgresql& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "rw", o.rw);
    Field(t, p, "ro", o.ro);
  }
  void Decode(const Tree& t, const std::string& p, RedisDB& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "hosts", o.hosts);
    Field(t, p, "password", o.password);
    Field(t, p, "db", o.db);
  }
  void Decode(const Tree& t, const std::string& p, Redis& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "mainDB", o.mainDB);
    Field(t, p, "channels", o.channels);
  }
  void Decode(const Tree& t, const std::string& p, Kafka& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "brokers", o.brokers);
    Field(t, p, "groupID", o.groupID);
    Field(t, p, "topic", o.topic);
  }
  void Decode(const Tree& t, const std::string& p, TracingSSLServer& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "insecureSkipVerify", o.insecureSkipVerify);
    Field(t, p, "caCert", o.caCert);
  }
  void Decode(const Tree& t, const std::string& p, TracingSSLClient& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "privateKey", o.privateKey);
    Field(t, p, "cert", o.cert);
  }
  void Decode(const Tree& t, const std::string& p, TracingSSL& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "server", o.server);
    Field(t, p, "client", o.client);
  }
  void Decode(const Tree& t, const std::string& p, TracingMain& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "host", o.host);
    Field(t, p, "port", o.port);
    Field(t, p, "applicationName", o.applicationName);
    Field(t, p, "samplerTraceIDRatioBased", o.samplerTraceIDRatioBased);
    Field(t, p, "environment", o.environment);
    Field(t, p, "ssl", o.ssl);
  }
  void Decode(const Tree& t, const std::string& p, Tracing& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "main", o.main);
  }
  void Decode(const Tree& t, const std::string& p, HostEntry& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "hosts", o.hosts);
    Field(t, p, "user", o.user);
    Field(t, p, "password", o.password);
    Field(t, p, "keyspace", o.keyspace);
    Field(t, p, "database", o.database);
  }
  void Decode(const Tree& t, const std::string& p, Cassandra& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "main", o.main);
  }
  void Decode(const Tree& t, const std::string& p, Clickhouse& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "main", o.main);
  }
  void Decode(const Tree& t, const std::string& p, Consul& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "main", o.main);
  }
  void Decode(const Tree& t, const std::string& p, SharedS3& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "host", o.host);
    Field(t, p, "accessKey", o.accessKey);
    Field(t, p, "secretKey", o.secretKey);
    Field(t, p, "bucketName", o.bucketName);
    Field(t, p, "useSSL", o.useSSL);
  }
  void Decode(const Tree& t, const std::string& p, SharedS3Section& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "main", o.main);
  }
  void Decode(const Tree& t, const std::string& p, Infrastructure& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "postgresql", o.postgresql);
    Field(t, p, "redis", o.redis);
    Field(t, p, "kafka", o.kafka);
    Field(t, p, "tracing", o.tracing);
    Field(t, p, "cassandra", o.cassandra);
    Field(t, p, "clickhouse", o.clickhouse);
    Field(t, p, "s3", o.s3);
    Field(t, p, "consul", o.consul);
    // Sections of the family that this service never uses: their keys are other services'
    // business, not typos of ours.
    for (const char* shared :
         {"postgresql", "redis", "kafka", "cassandra", "clickhouse", "consul"}) {
      if (const Tree* section = Find(t, shared)) MarkRead(*section);
    }
  }
  void Decode(const Tree& t, const std::string& p, GRPCConnections& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "minOpenConns", o.minOpenConns);
    Field(t, p, "maxOpenConns", o.maxOpenConns);
    Field(t, p, "connMaxLifetime", o.connMaxLifetime);
    Field(t, p, "connMaxIdleTime", o.connMaxIdleTime);
  }
  void Decode(const Tree& t, const std::string& p, GRPCClientSSLServer& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "insecureSkipVerify", o.insecureSkipVerify);
    Field(t, p, "caCert", o.caCert);
  }
  void Decode(const Tree& t, const std::string& p, GRPCClientSSLClient& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "privateKey", o.privateKey);
    Field(t, p, "cert", o.cert);
  }
  void Decode(const Tree& t, const std::string& p, GRPCClientSSL& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isEnabled", o.isEnabled);
    Field(t, p, "server", o.server);
    Field(t, p, "client", o.client);
  }
  void Decode(const Tree& t, const std::string& p, GRPCClient& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "isMock", o.isMock);
    Field(t, p, "hosts", o.hosts);
    Field(t, p, "requestTimeOut", o.requestTimeOut);
    Field(t, p, "connectTimeOut", o.connectTimeOut);
    Field(t, p, "connections", o.connections);
    Field(t, p, "ssl", o.ssl);
  }
  void Decode(const Tree& t, const std::string& p, Services& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "grpc", o.grpc);
  }
  // Web addresses of the family: every text entry is kept, anything else is not ours to read.
  void Decode(const Tree& t, const std::string& p, Urls& o) {
    if (!MapOrFail(t, p)) return;
    MarkRead(t);
    for (const auto& [key, child] : t.map) {
      if (child.kind != Tree::Kind::kScalar) continue;
      read_.insert(&child);
      o.values[key] = child.scalar;
      Note(p + "." + key, ShowText(key, child.scalar));
    }
  }
  void Decode(const Tree& t, const std::string& p, S3& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "host", o.host);
    Field(t, p, "accessKey", o.accessKey);
    Field(t, p, "secretKey", o.secretKey);
    Field(t, p, "bucketName", o.bucketName);
    Field(t, p, "useSSL", o.useSSL);
    Field(t, p, "insecureSkipVerify", o.insecureSkipVerify);
    Field(t, p, "storePrivateKey", o.storePrivateKey);
    Field(t, p, "storePublicKey", o.storePublicKey);
  }
  void Decode(const Tree& t, const std::string& p, Application& o) {
    if (!MapOrFail(t, p)) return;
    Field(t, p, "murn_video_link", o.MurnVideoLink);
    Field(t, p, "grpc_server_enabled", o.GrpcServerEnabled);
    Field(t, p, "grpc_client_enabled", o.GrpcClientEnabled);
    Field(t, p, "delivery_mode", o.DeliveryMode);
    Field(t, p, "max_user_downloads_count_per_minute", o.MaxUserDownloadsCountPerMinute);
    Field(t, p, "download_limit_rate", o.DownloadLimitRate);
    Field(t, p, "whole_body_limit_mb", o.WholeBodyLimitMB);
    Field(t, p, "whole_body_budget_mb", o.WholeBodyBudgetMB);
    Field(t, p, "whole_body_timeout", o.WholeBodyTimeout);
    Field(t, p, "shutdown_timeout", o.ShutdownTimeout);
    Field(t, p, "cache_segments_max_age", o.CacheSegmentsMaxAge);
    Field(t, p, "cache_master_playlist_max_age", o.CacheMasterPlaylistMaxAge);
    Field(t, p, "cache_playlists_max_age", o.CachePlaylistsMaxAge);
    Field(t, p, "cache_record_files_max_age", o.CacheRecordFilesMaxAge);
  }

  // The whole record: the shared sections at the top level, the store map under
  // `infrastructure.s3` (which also fills the shared `infrastructure.s3.main`).
  void DecodeRoot(const Tree& t, Config& o) {
    if (!MapOrFail(t, "")) return;
    // The empty path makes messages start with the key itself instead of a dot. The start time and
    // service ID have no Field call, so the file cannot replace them.
    Field(t, "", "mode", o.Mode);
    Field(t, "", "logging", o.Logging);
    Field(t, "", "listen", o.Listen);
    Field(t, "", "infrastructure", o.Infrastructure);
    Field(t, "", "services", o.Services);
    Field(t, "", "urls", o.Urls);
    Field(t, "", "application", o.Application);
    // The store map lies outside the Infrastructure record, so its section is looked up by hand,
    // with the full prefix to keep the paths equal. If `infrastructure` is not a map, nothing is
    // found here, and the decoder above has already reported it.
    if (const Tree* infra = Find(t, "infrastructure")) {
      Field(*infra, "infrastructure", "s3", o.LocalInfra.S3);
    }
  }

 private:
  void MarkRead(const Tree& t) {
    read_.insert(&t);
    for (const auto& entry : t.map) MarkRead(entry.value);
  }

  // A text value, not noted (list items are noted with their list).
  bool DecodeText(const Tree& t, const std::string& path, std::string& out) {
    if (t.kind == Tree::Kind::kNull) return false;
    if (t.kind != Tree::Kind::kScalar) {
      Fail(path, fmt::format("expected a text, got {}", KindName(t.kind)));
      return false;
    }
    out = t.scalar;
    return true;
  }

  // The same value decoded into two records (the "main" store) is noted once.
  void Note(const std::string& path, std::string value) {
    if (!noted_.insert(path).second) return;
    settings_.push_back({path, std::move(value)});
  }

  // False means there is nothing to parse. For null that is silent; for a list or a map an error
  // has been recorded.
  bool ScalarOrFail(const Tree& t, const std::string& path, std::string_view type) {
    if (t.kind == Tree::Kind::kScalar) return true;
    if (t.kind != Tree::Kind::kNull) {
      Fail(path, fmt::format("expected {}, got {}", type, KindName(t.kind)));
    }
    return false;
  }

  // Gives messages such as: listen.http.port: cannot parse "abc" as uint16, followed by the
  // parser's reason.
  void CannotParse(const std::string& path, const std::string& text, std::string_view type,
                   const Error& why) {
    Fail(path, fmt::format("cannot parse \"{}\" as {}: {}", text, type, why.Text()));
  }

  std::vector<std::string> errors_;
  std::vector<Setting> settings_;
  std::set<std::string> noted_;
  // Map nodes of the file: the keys a setting looked up in each; values a setting read.
  std::unordered_map<const Tree*, std::vector<std::string>> known_;
  std::unordered_set<const Tree*> read_;
};

// Looks at the last path component only: "conf.d/app" has no extension, although its directory has
// a dot. A leading dot marks a hidden file, so ".yaml" has none either. The result is a view into
// `path` and must not outlive it.
std::string_view Extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot + 1);
}

}  // namespace

std::string UnknownKey::Text() const {
  if (suggestion.empty()) return fmt::format("unknown configuration key {}", path);
  return fmt::format("unknown configuration key {}; did you mean {}?", path, suggestion);
}

Status ParseCommonConfig(std::string_view path_view, Config& target, LoadNotes* notes) {
  const std::string path(path_view);
  const auto read_error = [&](const std::string& why) {
    return Error(fmt::format("read config, file=[{}]: {}", path, why));
  };
  if (path.empty()) return read_error("no configuration file given (use -config <file>)");
  // YAML reads JSON as well; other formats are not supported.
  const std::string ext = ToLower(Extension(path));
  if (!ext.empty() && ext != "yaml" && ext != "yml" && ext != "json") {
    return read_error(fmt::format("unsupported config type \"{}\"", ext));
  }
  auto text = ReadWholeFile(path);
  if (!text) return read_error(text.error().Text());
  auto tree = ParseYaml(*text);
  if (!tree) return read_error(tree.error().Text());
  ApplyEnvOverrides(*tree, "");

  Decoder decoder;
  Config decoded = target;
  decoder.DecodeRoot(*tree, decoded);
  if (!decoder.Errors().empty()) {
    return Error(
        fmt::format("unmarshal config, file=[{}]: {}", path, fmt::join(decoder.Errors(), "; ")));
  }
  target = std::move(decoded);
  if (notes != nullptr) {
    notes->unknown_keys.clear();
    decoder.CollectUnknown(*tree, "", notes->unknown_keys);
    notes->settings = std::move(decoder.Settings());
  }
  return Ok();
}

}  // namespace md::config
