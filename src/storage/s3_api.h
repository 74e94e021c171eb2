#pragma once
// The S3 client of one endpoint: SigV4-signed, path-style requests over HTTP or HTTPS with a
// keep-alive connection pool. Every operation is an awaitable that runs on the caller's executor
// and never blocks a thread. Safe for concurrent use; shared by all requests for the life of the
// process. Its pool must be emptied (CloseIdleConnections) before an io_context whose
// connections it holds is destroyed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "domain/interfaces.h"
#include "storage/http_transport.h"
#include "storage/sigv4.h"
#include "util/memory_budget.h"
#include "util/result.h"

namespace md::storage {

using Clock = std::function<SystemTime()>;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kRegion = "dc1";

// The transport's settings (endpoint, TLS, time limits, pool, body limits) and the signing's.
// Exchange's whole-body limit is GetObject's: a larger object answers an error (GetObjectStream
// has no such limit: it holds one piece at a time).
struct S3Options : TransportOptions {
  std::string access_key;
  std::string secret_key;
  std::string region = kRegion;
  // The longest GetObject may take in all: a store that keeps a read alive with a byte now and
  // then (each within io_timeout) cannot hold the request and its memory for ever.
  std::chrono::nanoseconds whole_body_timeout = std::chrono::seconds(30);
  Clock clock;  // signing clock; the system clock when empty
};

// The errors of a failed exchange are an S3 error answer's message (or "Error response code
// <code>." when it has none) or what failed on the wire. These sort them, whatever the text:
// an answer with the code "NoSuchKey", one with "NoSuchBucket", and any other 404 about an
// object. A body that did not fit the budget of whole bodies in flight Is(ErrOverBudget()).
const Error& ErrNoSuchKey();
const Error& ErrNoSuchBucket();
const Error& ErrObjectNotFound();

// An object whose body is still in the store's answer, read a piece at a time (see
// HttpBodyReader: the connection is pooled again once the body was read to the end, closed when
// the reader is dropped before that).
struct ObjectStream {
  domain::ObjectInfo Info;  // Size is -1 when the store declared no length
  std::unique_ptr<HttpBodyReader> Body;
};

class S3Api {
 public:
  explicit S3Api(S3Options options);
  ~S3Api();
  S3Api(const S3Api&) = delete;
  S3Api& operator=(const S3Api&) = delete;

  const std::string& Host() const;
  bool UseSSL() const;

  // HEAD bucket: true when it exists, false for "NoSuchBucket".
  boost::asio::awaitable<Result<bool>> BucketExists(std::string bucket,
                                                    std::optional<SteadyTime> deadline = {});
  // GET: the whole object in memory; the connection goes back to the pool once it is read.
  boost::asio::awaitable<Result<domain::StoredObject>> GetObject(
      std::string bucket, std::string key, std::optional<SteadyTime> deadline = {});
  // GET, answered as soon as the store's status and headers arrived. The body is then read in
  // pieces of at most `piece_size` bytes. `read`'s range and conditions go to the store with the
  // request; Info.Meta tells how it answered: a 304 and a 416 carry no body (Body null).
  boost::asio::awaitable<Result<ObjectStream>> GetObjectStream(
      std::string bucket, std::string key, std::size_t piece_size,
      std::optional<SteadyTime> deadline = {}, domain::ReadRequest read = {});
  // HEAD object.
  boost::asio::awaitable<Result<domain::ObjectInfo>> StatObject(
      std::string bucket, std::string key, std::optional<SteadyTime> deadline = {});
  boost::asio::awaitable<Status> PutObject(std::string bucket, std::string key, std::string content,
                                           std::string content_type = "application/octet-stream",
                                           std::optional<SteadyTime> deadline = {});
  // A presigned GET URL; no request is made.
  Result<std::string> PresignGetObject(const std::string& bucket, const std::string& key,
                                       std::chrono::seconds expires) const;
  // Reachability: ok when the endpoint answered an S3 request (any S3 answer, even an error
  // about the probe bucket) within `timeout`; otherwise why not (the transport's failure, or the
  // status of an answer that no S3 store gives). Uses a fresh connection.
  boost::asio::awaitable<Status> Probe(std::chrono::milliseconds timeout);

  // Signing as the client does it, exposed for cross-checks: a path-style request for the object
  // with x-amz-date, x-amz-content-sha256 and the Authorization header added.
  SignableRequest SignedRequest(std::string method, std::string_view bucket, std::string_view key,
                                std::string payload_hash, std::string content_type,
                                std::string* authorization) const;

  // Drops every pooled connection (for tests and before an io_context goes away).
  void CloseIdleConnections();
  std::size_t IdleConnections() const;
  // Connections opened so far (for tests: tells reuse from reconnects).
  std::uint64_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace md::storage
