// A video API peer for load benchmarks: answers the calls of the HLS and preview routes for one
// record from memory, so that the peer is never the bottleneck of a run. Anonymous callers may see
// the record; any preview of it is an image whose smallest size lies at
// PREFIX/previews/<preview ID>.jpg.
//
//   bench_fake_video_api --port N --record-id UUID --path PREFIX --s3-id STORE [--key HEX]
//
// The peer shares the machine's cores with the fronts under test, as the baseline's access
// service does, so it is kept about as cheap: plain HTTP/2 (nghttp2) with gRPC's framing, one
// thread per connection and blocking sockets, the answers' bytes built once per call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "api_video.pb.h"

namespace {

// Answers four unary calls through gRPC's callback API from data fixed at startup. The entry point
// reads flag and value pairs into the options, builds the service from them and then blocks while
// gRPC calls the handlers. A handler compares the requested record ID with the configured one,
// fills the response and ends the call through a shared helper. Nothing in the service changes
// after construction, so handlers that run at the same time read it without a lock.
struct Options {
  int port = 0;
  std::string record_id;
  std::string path;
  std::string s3_id = "media";
  std::string key;
};

// What one call answers: a message, or a gRPC status other than OK.
struct Answer {
  int status = 0;
  std::string message;  // the serialized response, or the status message
};

class FakeApi {
 public:
  // The body reads the member, because the parameter has already been moved from. The document is
  // the same for each call and so is built once; the store name and path go in as they are and
  // have to be valid inside a JSON string.
  explicit FakeApi(Options opts) : opts_(std::move(opts)) {
    file_data_ = R"({"s3_id":")" + opts_.s3_id + R"(","path":")" + opts_.path +
                 R"(","hls_status":"done","720":{"status":"done"}})";
  }

  Answer Call(std::string_view method, std::string_view request) const {
    if (method == "HasAccessToRecord") {
      api_video::HasAccessToRecordRequest req;
      if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Bad();
      if (req.record_id() != opts_.record_id) return NotFound();
      api_video::HasAccessToRecordResponse resp;
      resp.set_has_access(true);
      resp.set_is_on_cloud(false);
      return Ok(resp);
    }
    if (method == "GetRecordFileByRecordID") {
      api_video::GetRecordFileByRecordIDRequest req;
      if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Bad();
      if (req.recordid() != opts_.record_id) return NotFound();
      api_video::GetRecordFileByRecordIDResponse resp;
      resp.set_id("f11e0000-0000-4000-8000-000000000001");
      resp.set_record_id(opts_.record_id);
      resp.set_filedata(file_data_);
      return Ok(resp);
    }
    if (method == "GetRecord") {
      api_video::GetRecordRequest req;
      if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Bad();
      if (req.record_id() != opts_.record_id) return NotFound();
      api_video::GetRecordResponse resp;
      resp.set_record_id(opts_.record_id);
      resp.set_s3_dir_path(opts_.path);
      resp.set_hls_enc_key(opts_.key);
      resp.set_s3_id(opts_.s3_id);
      return Ok(resp);
    }
    if (method == "GetRecordPreview") {
      api_video::GetRecordPreviewRequest req;
      if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return Bad();
      if (req.record_id() != opts_.record_id) return NotFound();
      api_video::GetRecordPreviewResponse resp;
      resp.mutable_base_image()->set_id(req.preview_id());
      resp.mutable_base_image()->set_image_data(
          R"({"s3_id":")" + opts_.s3_id + R"(","derivatives":{"360":{"file_path":")" + opts_.path +
          "/previews/" + req.preview_id() + R"(.jpg"}}})");
      return Ok(resp);
    }
    return {12, "unknown method"};  // UNIMPLEMENTED
  }

 private:
  static Answer Ok(const google::protobuf::Message& m) { return {0, m.SerializeAsString()}; }
  static Answer NotFound() { return {5, "unknown record"}; }
  static Answer Bad() { return {3, "bad request"}; }  // INVALID_ARGUMENT

  Options opts_;
  std::string file_data_;
};

// One client connection: an HTTP/2 server session over a blocking socket. Every call is unary:
// its request is read whole, then answered with headers, one message and trailers.
class Connection {
 public:
  Connection(int fd, const FakeApi& api) : fd_(fd), api_(api) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
    ::close(fd_);
  }

  void Serve() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    char buf[64 * 1024];
    while (Flush()) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf),
                                   static_cast<size_t>(n)) < 0) {
        return;
      }
    }
  }

 private:
  struct Stream {
    std::string path;
    std::string body;  // the request's gRPC frames
    std::string out;   // the answer's gRPC frame
    std::size_t sent = 0;
  };

  // Everything nghttp2 has to send, in one write.
  bool Flush() {
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    for (std::size_t off = 0; off < out_.size();) {
      const ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
  }

  void Answer(int32_t id, Stream& s) {
    static constexpr std::string_view kPrefix = "/api_video.Api/";
    ::Answer a{12, "unknown service"};
    if (s.path.starts_with(kPrefix)) {
      // One length-prefixed message: a flag byte and four bytes of length.
      std::string_view msg;
      if (s.body.size() >= 5) msg = std::string_view(s.body).substr(5);
      a = api_.Call(std::string_view(s.path).substr(kPrefix.size()), msg);
    }
    if (a.status != 0) {
      const std::string status = std::to_string(a.status);
      const nghttp2_nv nva[] = {Nv(":status", "200"), Nv("content-type", "application/grpc"),
                                Nv("grpc-status", status), Nv("grpc-message", a.message)};
      nghttp2_submit_response(session_, id, nva, 4, nullptr);  // trailers only (nghttp2 copies)
      return;
    }
    const uint32_t len = htonl(static_cast<uint32_t>(a.message.size()));
    s.out.resize(5 + a.message.size());
    s.out[0] = '\0';
    std::memcpy(s.out.data() + 1, &len, 4);
    std::memcpy(s.out.data() + 5, a.message.data(), a.message.size());
    const nghttp2_nv nva[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    nghttp2_submit_response(session_, id, nva, 2, &provider);
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    const std::size_t n = std::min(length, s.out.size() - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {Nv("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, trailers, 1);
    }
    return static_cast<ssize_t>(n);
  }

  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      static_cast<Connection*>(user)->streams_[frame->hd.stream_id];
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
      auto it = self->streams_.find(frame->hd.stream_id);
      if (it != self->streams_.end()) {
        it->second.path.assign(reinterpret_cast<const char*>(value), valuelen);
      }
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end())
      it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    const bool request_end =
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_end) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end()) self->Answer(frame->hd.stream_id, it->second);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Connection*>(user)->streams_.erase(id);
    return 0;
  }

  int fd_;
  const FakeApi& api_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::string out_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_fake_video_api --port N --record-id UUID --path PREFIX "
               "[--s3-id STORE] [--key HEX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") {
      opts.port = std::atoi(value);
    } else if (flag == "--record-id") {
      opts.record_id = value;
    } else if (flag == "--path") {
      opts.path = value;
    } else if (flag == "--s3-id") {
      opts.s3_id = value;
    } else if (flag == "--key") {
      opts.key = value;
    } else {
      return Usage();
    }
  }
  if (opts.port <= 0 || opts.record_id.empty() || opts.path.empty()) return Usage();

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0) {
    std::fprintf(stderr, "bench_fake_video_api: cannot listen on port %d: %s\n", opts.port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("bench_fake_video_api listening on 127.0.0.1:%d\n", opts.port);
  std::fflush(stdout);

  const FakeApi api(opts);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "bench_fake_video_api: accept: %s\n", std::strerror(errno));
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, &api] { Connection(fd, api).Serve(); }).detach();
  }
}
