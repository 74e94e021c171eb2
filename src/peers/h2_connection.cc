#include "peers/h2_connection.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <deque>
#include <optional>
#include <random>

#include "peers/grpc_wire.h"
#include "peers/session_memory.h"
#include "util/inbox.h"

namespace md::peers {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// ---- HostHealth ----

namespace {

std::int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool HostHealth::InBackoff(Clock::time_point now) const {
  return retry_at_.load(std::memory_order_relaxed) > Ticks(now);
}

void HostHealth::MarkHealthy() {
  // The usual case returns on a read alone, so healthy connections on many threads do not keep
  // writing to the shared record.
  if (failures_.load(std::memory_order_relaxed) == 0) return;
  failures_.store(0, std::memory_order_relaxed);
  retry_at_.store(0, std::memory_order_relaxed);
}

void HostHealth::MarkFailed(const std::string& error) {
  // n is the count before this failure, so the first wait is the initial one. With 1 s and a
  // multiplier of 2, the third failure in a row gives 1 s times 4, spread to between 3.2 and 4.8
  // s. The exponent stops at 64 to bound the power; the spread comes after the cap, so a wait may
  // pass backoff_max by a fifth.
  const int n = failures_.fetch_add(1, std::memory_order_relaxed);
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  const double base = static_cast<double>(options_.backoff_initial.count()) *
                      std::pow(options_.backoff_multiplier, std::min(n, 64));
  const double capped = std::min(base, static_cast<double>(options_.backoff_max.count()));
  const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(capped * jitter(rng)));
  {
    std::lock_guard lock(mu_);
    last_error_ = error;
  }
  retry_at_.store(Ticks(Clock::now() + wait), std::memory_order_relaxed);
}

std::string HostHealth::LastError() const {
  // Returns a copy made under the lock, as another thread may be replacing the text.
  std::lock_guard lock(mu_);
  return last_error_;
}

// ---- the connection ----

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Our receive windows: a large answer is not held back by window updates.
constexpr std::int32_t kStreamWindow = 16 << 20;
// 64 MiB for the whole connection, room for four streams with full 16 MiB windows.
constexpr std::int32_t kConnectionWindow = 64 << 20;

// One call on the connection. Streams are kept for reuse once their call ended (see Recycle), so
// that the strings and the list below keep their room from call to call.
struct Stream {
  std::int32_t id = -1;
  std::string body;  // the request's message behind its prefix, the call's own copy
  std::size_t sent = 0;
  // The call's own header fields, read by the session until the request's HEADERS frame is
  // written: left alone meanwhile. The fields the same for every call are the connection's.
  std::string_view path;  // the connection's copy, or `own_path`
  std::string own_path;
  std::string timeout;  // "grpc-timeout", empty without a deadline
  Metadata metadata;
  MessageReader reader;
  int http_status = 0;
  bool grpc_content = false;  // a "content-type" of gRPC came
  std::string content_type;   // the last other one
  std::optional<GrpcCode> code;
  std::string message;
  bool received_any = false;
  bool done = false;
  std::unique_ptr<UnaryCompletion> waiter;
  // Looked at by the connection's sweep (see Sweep), not watched one by one.
  std::optional<Clock::time_point> deadline;
  // The caller's, which holds it until the outcome is handed over: read while not `done`.
  const CancelSignal* cancel = nullptr;  // may be null

  Stream(std::size_t max_receive, google::protobuf::MessageLite* response)
      : reader(max_receive, response) {}

  // As a new stream, keeping the room of its strings.
  void Reset(std::size_t max_receive, google::protobuf::MessageLite* response) {
    id = -1;
    body.clear();
    sent = 0;
    path = {};
    own_path.clear();
    timeout.clear();
    reader = MessageReader(max_receive, response);
    http_status = 0;
    grpc_content = false;
    content_type.clear();
    code.reset();
    message.clear();
    received_any = false;
    done = false;
    waiter.reset();
    deadline.reset();
    cancel = nullptr;
  }
};

using StreamPtr = std::shared_ptr<Stream>;

Error Unavailable(std::string message) {
  return Error::Grpc(GrpcCode::kUnavailable, std::move(message));
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class Connection final : public H2Connection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<const HostTarget> target,
             std::shared_ptr<HostHealth> health, const TransportOptions& options)
      : ex_(std::move(ex)),
        target_(std::move(target)),
        health_(std::move(health)),
        options_(options),
        sweep_timer_(ex_),
        fixed_headers_{
            Field(":method", "POST"),
            Field(":scheme", target_->tls ? "https" : "http"),
            Field(":authority", target_->authority),
            Field("content-type", "application/grpc"),
            Field("te", "trailers"),
            Field("user-agent", "media-delivery"),
        } {}

  ~Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // New and connecting ones count too, so calls made during the dial wait for it instead of
  // replacing the connection.
  bool Accepting() const override { return state_ != State::kClosed && !goaway_; }

  void Start(const UnaryRequest& request, std::unique_ptr<UnaryCompletion> done) override {
    if (request.body.size() - kMessagePrefixSize > options_.max_send_message_size) {
      UnaryCompletion& c = *done;
      c.Complete(
          std::move(done),
          UnaryOutcome{Error::Grpc(GrpcCode::kResourceExhausted,
                                   fmt::format("trying to send message larger than max ({} vs. {})",
                                               request.body.size() - kMessagePrefixSize,
                                               options_.max_send_message_size)),
                       false});
      return;
    }
    StreamPtr s = NewStream(request.response);
    s->waiter = std::move(done);
    s->body.assign(request.body);
    BuildHeaders(*s, request);
    s->deadline = request.deadline;
    s->cancel = request.cancel;
    // The sweep looks at the call by its deadline, and within one interval in any case.
    if (!sweep_armed_ || (s->deadline && *s->deadline < sweep_at_)) {
      const auto next = Clock::now() + options_.sweep_interval;
      ArmSweep(s->deadline ? std::min(*s->deadline, next) : next);
    }

    switch (state_) {
      case State::kNew:
        pending_.push_back(std::move(s));
        asio::co_spawn(ex_, Connect(), asio::detached);
        break;
      case State::kConnecting:
        pending_.push_back(std::move(s));
        break;
      case State::kReady:
        if (active_.empty() && !reading_) fresh_reuse_ = true;
        Submit(std::move(s));
        Flush();
        UpdateActivity();
        break;
      case State::kClosed:
        Finish(*s, UnaryOutcome{Unavailable("connection closed"), true});
        break;
    }
  }

  void Shutdown() override {
    state_ = State::kClosed;
    auto active = std::move(active_);
    auto pending = std::move(pending_);
    active_.clear();
    pending_.clear();
    CloseSocket();
    sweep_timer_.cancel();
    // A waiting call holds its stream and the stream holds the call's continuation: both are
    // dropped here, uncompleted, to break that cycle.
    for (auto& s : active) Drop(*s);
    for (auto& s : pending) Drop(*s);
  }

 private:
  enum class State { kNew, kConnecting, kReady, kClosed };

  static void Drop(Stream& s) { auto waiter = std::move(s.waiter); }

  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  // A header field the library reads in place, without copying: the connection's fixed fields
  // outlive its session, a call's own outlive its stream's HEADERS frame.
  static nghttp2_nv Field(std::string_view name, std::string_view value,
                          std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    return nghttp2_nv{
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
        value.size(),
        static_cast<std::uint8_t>(flags | NGHTTP2_NV_FLAG_NO_COPY_NAME |
                                  NGHTTP2_NV_FLAG_NO_COPY_VALUE)};
  }

  // A stream for a new call: a kept one where there is one.
  StreamPtr NewStream(google::protobuf::MessageLite* response) {
    if (spare_.empty()) {
      return std::make_shared<Stream>(options_.max_receive_message_size, response);
    }
    StreamPtr s = std::move(spare_.back());
    spare_.pop_back();
    s->Reset(options_.max_receive_message_size, response);
    return s;
  }

  // Keeps a stream whose call ended and that nothing else holds, for the next call. Its
  // message and metadata stay until then: nothing reads them any more.
  void Recycle(StreamPtr s) {
    if (s.use_count() == 1 && spare_.size() < kSpareStreams) spare_.push_back(std::move(s));
  }

  // Copies the request's metadata; the path is the connection's lasting copy where it has one.
  void BuildHeaders(Stream& s, const UnaryRequest& request) {
    s.path = Intern(request.path);
    if (s.path.empty()) {
      s.own_path = request.path;
      s.path = s.own_path;
    }
    if (request.deadline) s.timeout = EncodeTimeout(*request.deadline - Clock::now());
    if (request.metadata != nullptr) {
      s.metadata.assign(request.metadata->begin(), request.metadata->end());
    } else {
      s.metadata.clear();
    }
  }

  // The lasting copy of `path`; empty when the connection keeps no more of them.
  std::string_view Intern(std::string_view path) {
    for (const auto& p : paths_) {
      if (p == path) return p;
    }
    if (paths_.size() == kPaths) return {};
    return paths_.emplace_back(path);
  }

  // ---- connecting ----

  asio::awaitable<void> Connect() {
    auto self = shared_from_this();
    state_ = State::kConnecting;
    std::string failure = co_await Dial();
    if (state_ != State::kConnecting) co_return;  // shut down meanwhile
    if (!failure.empty()) {
      health_->MarkFailed(failure);
      Fail(failure);
      co_return;
    }
    if (auto err = StartSession(); !err.empty()) {
      Fail(err);
      co_return;
    }
    state_ = State::kReady;
    last_read_ = Clock::now();
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& s : pending) {
      if (!s->done) Submit(std::move(s));
    }
    Flush();
    UpdateActivity();
  }

  // Resolves, connects and shakes hands; the text of the failure, or empty.
  asio::awaitable<std::string> Dial() {
    const auto dial_error = [&](const std::string& what) {
      return fmt::format(
          "connection error: desc = \"transport: Error while dialing: dial tcp {}: {}\"",
          target_->authority, what);
    };
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (IsIpLiteral(target_->name)) {
      std::uint16_t port = 0;
      for (char c : target_->port) port = static_cast<std::uint16_t>(port * 10 + (c - '0'));
      endpoints.emplace_back(asio::ip::make_address(target_->name), port);
    } else {
      // Off this thread: the I/O pool's contexts take no locks, which asio's own lookups need.
      auto [lec, found] = co_await ResolveName(target_->name, target_->port);
      if (lec) co_return dial_error("lookup " + target_->name + ": " + lec.message());
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }

    if (target_->tls) {
      tls_ = std::make_unique<ssl::stream<tcp::socket>>(ex_, *target_->tls);
    } else {
      plain_ = std::make_unique<tcp::socket>(ex_);
    }
    // The connect and the handshake together get the connect timeout: the socket is closed
    // when it passes, which ends whichever of them is waiting.
    bool timed_out = false;
    asio::steady_timer guard(ex_, options_.connect_timeout);
    guard.async_wait([this, &timed_out, self = shared_from_this()](error_code gec) {
      if (gec || state_ != State::kConnecting) return;
      timed_out = true;
      CloseSocket();
    });
    co_await asio::async_connect(Lowest(), endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || timed_out) {
      guard.cancel();
      co_return dial_error(timed_out ? "i/o timeout" : "connect: " + ec.message());
    }
    Lowest().set_option(tcp::no_delay(true), ec);
    if (tls_) {
      if (!IsIpLiteral(target_->name)) {
        SSL_set_tlsext_host_name(tls_->native_handle(), target_->name.c_str());
      }
      if (target_->verify) tls_->set_verify_callback(ssl::host_name_verification(target_->name));
      co_await tls_->async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec || timed_out) {
        guard.cancel();
        co_return fmt::format(
            "connection error: desc = \"transport: authentication handshake failed: {}\"",
            timed_out ? "i/o timeout" : ec.message());
      }
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(tls_->native_handle(), &alpn, &alpn_len);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
        guard.cancel();
        co_return std::string(
            "connection error: desc = \"transport: authentication handshake failed: the server "
            "did not agree on h2\"");
      }
    }
    guard.cancel();
    co_return std::string();
  }

  std::string StartSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &OnFrameNotSent);
    const int rv = nghttp2_session_client_new3(&session_, cbs, this, nullptr, memory_.Mem());
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return fmt::format("http2: {}", nghttp2_strerror(rv));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return {};
  }

  // ---- calls ----

  void Submit(StreamPtr s) {
    // The fields in the order they always went: the pseudo-headers first. The call's own fields
    // after the path (its timeout and the caller's metadata, such as a request ID) change from
    // call to call: kept out of the compression table, they do not push out the fields that
    // repeat.
    boost::container::small_vector<nghttp2_nv, 16> nva;
    nva.push_back(fixed_headers_[0]);  // :method
    nva.push_back(fixed_headers_[1]);  // :scheme
    nva.push_back(Field(":path", s->path));
    nva.insert(nva.end(), fixed_headers_.begin() + 2, fixed_headers_.end());
    if (!s->timeout.empty()) {
      nva.push_back(Field("grpc-timeout", s->timeout, CallFieldFlags("grpc-timeout", s->timeout)));
    }
    for (const auto& [k, v] : s->metadata) nva.push_back(Field(k, v, CallFieldFlags(k, v)));
    nghttp2_data_provider provider;
    provider.source.ptr = s.get();
    provider.read_callback = &ReadBody;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, s.get());
    if (id < 0) {
      Finish(*s, UnaryOutcome{Unavailable(fmt::format("http2: {}", nghttp2_strerror(id))),
                              id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE});
      return;
    }
    s->id = id;
    active_.push_back(std::move(s));
  }

  // How a call's own field is compressed. The first time a name goes out on this connection, the
  // field is indexed, so that the table holds its name; later ones are sent as never indexed,
  // the name by reference and only the value as text. Names that may carry secrets, binary
  // values, large fields and names past the first few are never indexed at all.
  std::uint8_t CallFieldFlags(std::string_view name, std::string_view value) {
    for (const auto& n : indexed_names_) {
      if (n == name) return NGHTTP2_NV_FLAG_NO_INDEX;
    }
    if (indexed_names_.size() == kIndexedNames || name.size() + value.size() > kIndexedFieldMax ||
        IsBinaryKey(name) || MaySecret(name)) {
      return NGHTTP2_NV_FLAG_NO_INDEX;
    }
    indexed_names_.emplace_back(name);
    return NGHTTP2_NV_FLAG_NONE;
  }

  static bool MaySecret(std::string_view name) {
    for (std::string_view word : {"auth", "token", "cookie", "secret", "pass", "key"}) {
      if (name.find(word) != std::string_view::npos) return true;
    }
    return false;
  }

  // Ends a call early on our side (deadline, cancellation): the stream is reset.
  void Abort(const StreamPtr& s, GrpcCode code, const char* message) {
    if (s->done) return;
    // A stream still in pending_ has no id and nothing to reset. A submitted one stays in active_
    // after Finish, until a session callback removes it, because the session may still read its
    // headers and body.
    if (s->id >= 0 && session_ != nullptr && state_ == State::kReady) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    }
    std::erase(pending_, s);
    Finish(*s, UnaryOutcome{Error::Grpc(code, message), false});
    Flush();
  }

  static void Finish(Stream& s, UnaryOutcome outcome) {
    if (s.done) return;
    s.done = true;
    if (auto waiter = std::move(s.waiter)) {
      UnaryCompletion& c = *waiter;
      c.Complete(std::move(waiter), std::move(outcome));
    }
  }

  // The call's result once its stream closed.
  static UnaryOutcome Complete(Stream& s, std::uint32_t h2_error) {
    if (s.code) {
      if (*s.code == GrpcCode::kOk) {
        auto message = s.reader.Take();
        if (!message) return {message.error(), false};
        return {std::move(*message), false};
      }
      return {Error::Grpc(*s.code, std::move(s.message)), false};
    }
    if (h2_error != NGHTTP2_NO_ERROR) {
      GrpcCode code = GrpcCode::kInternal;
      if (h2_error == NGHTTP2_REFUSED_STREAM) code = GrpcCode::kUnavailable;
      if (h2_error == NGHTTP2_CANCEL) code = GrpcCode::kCancelled;
      if (h2_error == NGHTTP2_ENHANCE_YOUR_CALM) code = GrpcCode::kResourceExhausted;
      if (h2_error == NGHTTP2_INADEQUATE_SECURITY) code = GrpcCode::kPermissionDenied;
      return {Error::Grpc(code, fmt::format("stream terminated by RST_STREAM with error code: {}",
                                            nghttp2_http2_strerror(h2_error))),
              h2_error == NGHTTP2_REFUSED_STREAM && !s.received_any};
    }
    if (s.http_status != 200 && s.http_status != 0) {
      return {Error::Grpc(CodeFromHttpStatus(s.http_status),
                          fmt::format("unexpected HTTP status code received from server: {}",
                                      s.http_status)),
              false};
    }
    if (!s.grpc_content) {
      return {Error::Grpc(GrpcCode::kUnknown,
                          fmt::format("malformed header: content-type \"{}\"", s.content_type)),
              false};
    }
    return {Error::Grpc(GrpcCode::kInternal, "server closed the stream without sending trailers"),
            false};
  }

  // ---- nghttp2 callbacks ----

  // The call of an open stream: the session keeps it as the stream's user data.
  Stream* Find(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  // Takes the stream of `id` out of the calls on the wire; null when it is not there.
  StreamPtr TakeActive(std::int32_t id) {
    for (auto& s : active_) {
      if (s->id != id) continue;
      StreamPtr taken = std::move(s);
      s = std::move(active_.back());
      active_.pop_back();
      return taken;
    }
    return nullptr;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    if (n > 0) std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<Connection*>(user);
    Stream* s = self->Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->received_any = true;
    const std::string_view k(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status") {
      int st = 0;
      for (char c : v) st = st * 10 + (c - '0');
      s->http_status = st;
    } else if (k == "content-type") {
      s->grpc_content = v.starts_with("application/grpc");
      if (!s->grpc_content) s->content_type = v;
    } else if (k == "grpc-status") {
      s->code = ParseGrpcStatus(v);
      if (!s->code) s->code = GrpcCode::kUnknown;
    } else if (k == "grpc-message") {
      s->message = DecodeGrpcMessage(v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Connection*>(user);
    Stream* s = self->Find(id);
    if (s == nullptr || s->done) return 0;
    s->received_any = true;
    if (auto st = s->reader.Append(data, len); !st) {
      // The rest of the answer is of no use, so the server is told to stop; the call ends now and
      // the stream is removed when it closes.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Finish(*s, UnaryOutcome{st.error(), false});
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // The first SETTINGS shows that an HTTP/2 server answered; a bare TCP connect is not
        // enough to clear the backoff.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_received_) {
          self->settings_received_ = true;
          self->health_->MarkHealthy();
        }
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) self->ping_outstanding_ = false;
        break;
      case NGHTTP2_GOAWAY:
        // Streams above the last one the server took are closed as refused by nghttp2; the
        // others run to their end.
        self->goaway_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto* self = static_cast<Connection*>(user);
    StreamPtr s = self->TakeActive(id);
    if (s == nullptr) return 0;
    if (!s->done) Finish(*s, Complete(*s, error));
    self->Recycle(std::move(s));
    return 0;
  }

  // A request that never left: the session refused to start it (GOAWAY, shutting down).
  static int OnFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<Connection*>(user);
    StreamPtr s = self->TakeActive(frame->hd.stream_id);
    if (s == nullptr) return 0;
    Finish(*s, UnaryOutcome{Unavailable(fmt::format("http2: {}", nghttp2_strerror(error))), true});
    return 0;
  }

  // ---- I/O ----

  bool Busy() const {
    // Reading goes on until the first SETTINGS even when no call is left, as only that marks the
    // host healthy.
    return state_ == State::kReady &&
           (!active_.empty() || ping_outstanding_ || !settings_received_);
  }

  void UpdateActivity() {
    if (state_ != State::kReady) return;
    if (goaway_ && active_.empty() && !writing_) {
      Fail("connection closed after GOAWAY");
      return;
    }
    if (Busy()) {
      if (!reading_) StartRead();
      if (!sweep_armed_) ArmSweep(Clock::now() + options_.sweep_interval);
    } else {
      // Nothing to wait for: stop reading so that an idle connection holds no work; the sweep
      // ends by itself at its next look.
      if (reading_ && !writing_ && !idle_cancel_) {
        idle_cancel_ = true;
        error_code ec;
        Lowest().cancel(ec);
      }
    }
  }

  void StartRead() {
    reading_ = true;
    auto on_read = [self = shared_from_this()](error_code ec, std::size_t n) {
      self->OnRead(ec, n);
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(in_), std::move(on_read));
    } else {
      plain_->async_read_some(asio::buffer(in_), std::move(on_read));
    }
  }

  void OnRead(error_code ec, std::size_t n) {
    reading_ = false;
    // If data arrived before the cancel took hold, the read is handled like any other.
    const bool was_idle_cancel = std::exchange(idle_cancel_, false);
    if (state_ != State::kReady) return;
    if (ec == asio::error::operation_aborted && was_idle_cancel) {
      // A call may have come since the cancel; this starts reading again for it.
      UpdateActivity();
      return;
    }
    if (ec) {
      Fail(ec == asio::error::eof ? std::string("error reading from server: EOF")
                                  : "error reading from server: " + ec.message());
      return;
    }
    last_read_ = Clock::now();
    fresh_reuse_ = false;
    ping_outstanding_ = false;  // anything heard proves the peer alive
    // Runs the callbacks above before it returns; calls finished there are only posted, so no
    // caller's code runs in between.
    const auto rv = nghttp2_session_mem_recv(session_, in_.data(), n);
    if (rv < 0) {
      Fail(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      return;
    }
    // Sends what the received frames called for, such as acknowledgements and window updates.
    Flush();
    UpdateActivity();
  }

  void Flush() {
    // out_ belongs to the write in progress; on_write flushes again, so frames queued meanwhile
    // are picked up then.
    if (writing_ || state_ != State::kReady) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Fail(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) return;
    // Asynchronous on purpose, even when the socket would take the bytes at once: the frames of
    // the calls made meanwhile queue up and leave together in the next write, so that under load
    // many calls share one system call each way.
    writing_ = true;
    auto on_write = [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->state_ != State::kReady) return;
      if (ec) {
        self->Fail("error writing to server: " + ec.message());
        return;
      }
      self->Flush();
      self->UpdateActivity();
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(out_), std::move(on_write));
    } else {
      asio::async_write(*plain_, asio::buffer(out_), std::move(on_write));
    }
  }

  // One timer for every deadline, cancellation and the keepalive of the connection's calls:
  // armed at the earliest of them, looking again at least every sweep interval while there are
  // calls, and left to run out once there are none.
  void ArmSweep(Clock::time_point at) {
    if (sweep_armed_ && sweep_at_ <= at) return;
    sweep_armed_ = true;
    sweep_at_ = at;
    const std::uint64_t generation = ++sweep_generation_;
    sweep_timer_.expires_at(at);
    sweep_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->sweep_generation_) return;  // replaced by an earlier one
      self->sweep_armed_ = false;
      if (self->state_ != State::kClosed) self->Sweep();
    });
  }

  void Sweep() {
    const auto now = Clock::now();
    auto next = now + options_.sweep_interval;
    // Collected first: ending a call may close its stream, which leaves `active_`.
    boost::container::small_vector<std::pair<StreamPtr, bool>, 8> ended;  // and whether cancelled
    const auto look = [&](const StreamPtr& s) {
      if (s->done) return;
      if (s->cancel && s->cancel->Cancelled()) {
        ended.emplace_back(s, true);
      } else if (s->deadline && *s->deadline <= now) {
        ended.emplace_back(s, false);
      } else if (s->deadline) {
        next = std::min(next, *s->deadline);
      }
    };
    for (const auto& s : active_) look(s);
    for (const auto& s : pending_) look(s);
    for (const auto& [s, cancelled] : ended) {
      if (cancelled) {
        Abort(s, GrpcCode::kCancelled, "context canceled");
      } else {
        Abort(s, GrpcCode::kDeadlineExceeded, "context deadline exceeded");
      }
    }
    if (Busy()) {
      OnKeepalive(now);
      if (Busy()) {
        next = std::min(next, ping_outstanding_ ? ping_sent_ + options_.keepalive_timeout
                                                : last_read_ + options_.keepalive_time);
      }
    }
    if (state_ != State::kClosed && (!active_.empty() || !pending_.empty() || Busy())) {
      ArmSweep(next);
    }
  }

  void OnKeepalive(Clock::time_point now) {
    if (ping_outstanding_) {
      if (now - ping_sent_ >= options_.keepalive_timeout) {
        const std::string err = "keepalive ping failed to receive ACK within timeout";
        health_->MarkFailed(fmt::format("connection error: desc = \"{}\"", err));
        Fail(err);
      }
      return;
    }
    if (now - last_read_ >= options_.keepalive_time) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      ping_outstanding_ = true;
      ping_sent_ = now;
      Flush();
    }
  }

  // The connection is done for: every call still on it ends as unavailable.
  void Fail(const std::string& reason) {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    CloseSocket();
    sweep_timer_.cancel();
    auto active = std::move(active_);
    auto pending = std::move(pending_);
    active_.clear();
    pending_.clear();
    const std::string text = reason.rfind("connection error", 0) == 0
                                 ? reason
                                 : fmt::format("connection error: desc = \"{}\"", reason);
    for (auto& s : active) {
      // A request on a connection that had been idle and never answered again may simply have
      // met a connection the server had already closed.
      Finish(*s, UnaryOutcome{Unavailable(text), fresh_reuse_ && !s->received_any});
    }
    for (auto& s : pending) Finish(*s, UnaryOutcome{Unavailable(text), false});
  }

  void CloseSocket() {
    // Ends the pending operations, whose handlers then meet the closed state. Works before a
    // socket exists; errors are ignored, as there is nothing left to do with the socket.
    error_code ec;
    if (tls_) tls_->next_layer().close(ec);
    if (plain_) plain_->close(ec);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<const HostTarget> target_;
  std::shared_ptr<HostHealth> health_;
  TransportOptions options_;
  State state_ = State::kNew;
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  nghttp2_session* session_ = nullptr;
  // The session's allocator: outlives it, as the session is deleted in the destructor's body.
  SessionMemory memory_;
  std::vector<StreamPtr> active_;   // on the wire, in no order
  std::vector<StreamPtr> pending_;  // waiting for the connection
  // Streams of ended calls, kept for the next ones.
  static constexpr std::size_t kSpareStreams = 16;
  std::vector<StreamPtr> spare_;
  std::array<std::uint8_t, kReadBufferSize> in_{};
  std::string out_;
  bool reading_ = false;
  bool writing_ = false;
  bool idle_cancel_ = false;
  bool fresh_reuse_ = false;
  bool settings_received_ = false;
  bool goaway_ = false;
  bool ping_outstanding_ = false;
  bool sweep_armed_ = false;
  Clock::time_point last_read_{};
  Clock::time_point ping_sent_{};
  Clock::time_point sweep_at_{};
  std::uint64_t sweep_generation_ = 0;
  asio::steady_timer sweep_timer_;
  // The header fields every call sends, built once (after `target_`, whose authority they read).
  std::array<nghttp2_nv, 6> fixed_headers_;
  // The methods called on this connection, kept for the life of its session: a call's ":path"
  // points here however long its HEADERS frame waits, and is not copied per call.
  static constexpr std::size_t kPaths = 64;
  std::deque<std::string> paths_;
  // The names of the calls' own fields that went out indexed once (see CallFieldFlags).
  static constexpr std::size_t kIndexedNames = 8;
  static constexpr std::size_t kIndexedFieldMax = 128;
  boost::container::small_vector<std::string, kIndexedNames> indexed_names_;
};

}  // namespace

// Opens nothing yet: the first Unary starts the dial. Held by a shared pointer from the start,
// which shared_from_this needs.
std::shared_ptr<H2Connection> H2Connection::Create(asio::any_io_executor executor,
                                                   std::shared_ptr<const HostTarget> target,
                                                   std::shared_ptr<HostHealth> health,
                                                   const TransportOptions& options) {
  return std::make_shared<Connection>(std::move(executor), std::move(target), std::move(health),
                                      options);
}

}  // namespace md::peers
