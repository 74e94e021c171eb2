// A video API peer for load benchmarks: answers the calls of the HLS and preview routes for one
// record from memory, so that the peer is never the bottleneck of a run. Anonymous callers may see
// the record; any preview of it is an image whose smallest size lies at
// PREFIX/previews/<preview ID>.jpg.
//
//   bench_fake_video_api --port N --record-id UUID --path PREFIX --s3-id STORE [--key HEX]
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api_video.grpc.pb.h"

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

class FakeApi final : public api_video::Api::CallbackService {
 public:
  // The body reads the member, because the parameter has already been moved from. The document is
  // the same for each call and so is built once; the store name and path go in as they are and
  // have to be valid inside a JSON string.
  explicit FakeApi(Options opts) : opts_(std::move(opts)) {
    file_data_ = R"({"s3_id":")" + opts_.s3_id + R"(","path":")" + opts_.path +
                 R"(","hls_status":"done","720":{"status":"done"}})";
  }

  grpc::ServerUnaryReactor* HasAccessToRecord(grpc::CallbackServerContext* ctx,
                                              const api_video::HasAccessToRecordRequest* req,
                                              api_video::HasAccessToRecordResponse* resp) override {
    // An unknown record ends with NOT_FOUND before a response field is set; the other handlers
    // begin with the same check.
    if (req->record_id() != opts_.record_id) return Finish(ctx, NotFound());
    resp->set_has_access(true);
    resp->set_is_on_cloud(false);
    return Finish(ctx, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GetRecordFileByRecordID(
      grpc::CallbackServerContext* ctx, const api_video::GetRecordFileByRecordIDRequest* req,
      api_video::GetRecordFileByRecordIDResponse* resp) override {
    if (req->recordid() != opts_.record_id) return Finish(ctx, NotFound());
    resp->set_id("f11e0000-0000-4000-8000-000000000001");
    resp->set_record_id(opts_.record_id);
    resp->set_filedata(file_data_);
    return Finish(ctx, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GetRecord(grpc::CallbackServerContext* ctx,
                                      const api_video::GetRecordRequest* req,
                                      api_video::GetRecordResponse* resp) override {
    if (req->record_id() != opts_.record_id) return Finish(ctx, NotFound());
    resp->set_record_id(opts_.record_id);
    resp->set_s3_dir_path(opts_.path);
    // Empty when no --key was given.
    resp->set_hls_enc_key(opts_.key);
    resp->set_s3_id(opts_.s3_id);
    return Finish(ctx, grpc::Status::OK);
  }

  grpc::ServerUnaryReactor* GetRecordPreview(grpc::CallbackServerContext* ctx,
                                             const api_video::GetRecordPreviewRequest* req,
                                             api_video::GetRecordPreviewResponse* resp) override {
    if (req->record_id() != opts_.record_id) return Finish(ctx, NotFound());
    // Any preview ID is accepted and echoed. With path "r/1" and ID "p", the 360 derivative points
    // at "r/1/previews/p.jpg".
    resp->mutable_base_image()->set_id(req->preview_id());
    resp->mutable_base_image()->set_image_data(
        R"({"s3_id":")" + opts_.s3_id + R"(","derivatives":{"360":{"file_path":")" + opts_.path +
        "/previews/" + req->preview_id() + R"(.jpg"}}})");
    return Finish(ctx, grpc::Status::OK);
  }

 private:
  static grpc::Status NotFound() { return {grpc::StatusCode::NOT_FOUND, "unknown record"}; }

  // The default reactor belongs to the call's context, so nobody here frees it. The response has
  // to be complete before this is called, since gRPC may send it as soon as Finish runs.
  static grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* ctx, grpc::Status status) {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(std::move(status));
    return reactor;
  }

  Options opts_;
  std::string file_data_;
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
  // Steps over flag and value together; the bound i + 1 < argc keeps the read of the value inside
  // argv.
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
  // atoi gives 0 for text that is not a number, so such a port ends here too. The store name and
  // key may be left out.
  if (opts.port <= 0 || opts.record_id.empty() || opts.path.empty()) return Usage();

  // Declared before the server, so it is destroyed after it; the builder keeps only a pointer to
  // the service.
  FakeApi service(opts);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(opts.port),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bench_fake_video_api: cannot listen on port %d\n", opts.port);
    return 1;
  }
  std::printf("bench_fake_video_api listening on 127.0.0.1:%d\n", opts.port);
  // Standard output is buffered when it goes to a pipe, and Wait blocks next, so without the flush
  // a script waiting for this line would not see it.
  std::fflush(stdout);
  server->Wait();
  return 0;
}
