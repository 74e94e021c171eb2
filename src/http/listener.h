#pragma once
// The HTTP/1.1 listener: accepts connections (plain or TLS) on a Runtime and runs one coroutine
// per connection that reads requests, hands each to the handler with a streaming ResponseWriter
// and keeps the connection alive between requests (a plain connection silent for a moment waits
// for its next request parked, without a coroutine or buffer of its own: see parking_lot.h). Every
// context of the Runtime accepts on a socket of its own, bound to the same address with
// SO_REUSEPORT, and serves the connections it accepted; the connection limit counts for the whole
// listener.
//
// Limits: request headers and bodies are bounded; a malformed request, or one whose body's extent
// is ambiguous (a Transfer-Encoding other than exactly "chunked", or one beside a Content-Length),
// is answered 400 (431/413 for oversized headers/bodies) and the connection is closed. A request's
// header must arrive within `header_timeout` (a new connection's from the accept; 408 when a
// request line came); a connection idle between requests is closed after `idle_timeout`, and a
// body stalled for as long is cut off. While a response is being sent, every slice of at most
// `write_slice` bytes must be taken by the client within `write_timeout`; a paced transfer is never
// cut off as a whole. When a write fails (client gone) the request's CancelSignal is raised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/limits.h"
#include "http/runtime.h"
#include "util/result.h"

namespace md::http {

// A certificate chain and its private key, both PEM text.
struct TlsPair {
  std::string cert_pem;
  std::string key_pem;
};

struct ListenerOptions {
  std::string host;  // empty: all interfaces
  std::uint16_t port = 0;
  std::optional<TlsPair> tls;
  ServerLimits limits;
  // Peers whose "X-Forwarded-For"/"X-Real-Ip" name the client (addresses or networks, see
  // TrustedProxies). Unset: every peer's; set (even empty): only these peers'.
  std::optional<std::vector<std::string>> trusted_proxies;
};

class Listener {
 public:
  // `handler` answers every request; it must be safe to call from many connections at once.
  Listener(Runtime& runtime, HandlerFunc handler, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Builds the TLS context (invalid material is an error), reads the trusted proxies (an entry that
  // is no address or network is an error) and binds the address, once per context (an address
  // another socket listens on is an error, even one bound with SO_REUSEPORT).
  Status Open();
  // The bound port (after Open).
  std::uint16_t Port() const;
  // Accepts until the listener fails or Close() is called; returns why it stopped. Starts the
  // runtime's threads when they are not running yet. Blocks the calling thread.
  Status Serve();
  // Stops accepting (thread-safe); Serve() then returns "http: Server closed".
  void Close();

  // Begins an orderly stop (thread-safe): Close(), then every answer carries "Connection: close"
  // and ends its connection, and connections waiting for a request that has not begun to arrive
  // are closed at once. Requests in flight go on; see InFlight(), OpenConnections() and Cut().
  void Drain();
  // Requests being served (from their whole header to the end of their answer).
  std::size_t InFlight() const;
  // Connections open, whether serving, waiting or parked.
  std::size_t OpenConnections() const;
  // Ends every open connection, cutting the answers in flight (thread-safe; after Drain()).
  void Cut();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace md::http
