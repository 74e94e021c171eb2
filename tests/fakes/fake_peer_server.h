/*
 * Gives client code real gRPC servers to talk to without the real peers. A call enters a generated
 * service, whose method forwards to PeerScript::Handle under its own name; the script records it
 * and picks the reaction. All services share one script, and methods are keyed by bare name
 * without the service, so two services with a method of the same name would share its behaviour
 * and its count. Tests script and inspect from their own thread while gRPC threads run Handle, so
 * the script's state is kept under one mutex.
 */
#pragma once
// Small gRPC peers on loopback for tests and benchmarks: one scripted recorder (answers, failures
// or silence per method, every call and its metadata kept) behind the generated callback services
// of every peer, served on 127.0.0.1 with an ephemeral port.

#include <api_video.grpc.pb.h>
#include <cfgs.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <media_gate.grpc.pb.h>
#include <st_audit_service.grpc.pb.h>
#include <st_users_service.grpc.pb.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace md::fakes {

// Holds the scripted reactions and the log of calls. For a method, the latest Answer, Fail or
// Silence decides what later calls get, and scripting can change while the server runs.
class PeerScript {
 public:
  struct Call {
    std::string method;
    // Copies of a Call share this message, so copying the log does not copy the requests.
    std::shared_ptr<google::protobuf::Message> request;
    std::multimap<std::string, std::string> metadata;
  };

  void Answer(const std::string& method, const google::protobuf::Message& response) {
    std::lock_guard lock(mu_);
    auto& b = behaviours_[method];
    // New() makes an empty message of the same concrete type, so any response can be stored
    // through the base class; the copy leaves the caller's message free to change or go away.
    b.response.reset(response.New());
    b.response->CopyFrom(response);
    b.status = grpc::Status::OK;
    // Ends an earlier Silence for new calls. Calls already left hanging stay so until they are
    // cancelled.
    b.silent = false;
  }
  void Fail(const std::string& method, grpc::Status status) {
    std::lock_guard lock(mu_);
    auto& b = behaviours_[method];
    // Drops an earlier answer, so a failing call does not also carry an old response.
    b.response.reset();
    b.status = std::move(status);
    b.silent = false;
  }
  // The method never answers; the call ends only when the client gives up.
  void Silence(const std::string& method) {
    std::lock_guard lock(mu_);
    behaviours_[method].silent = true;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& method) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method ? 1 : 0;
    return n;
  }
  // The request of the last call of `method`.
  template <class T>
  T Last(const std::string& method) const {
    std::lock_guard lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      // Returns a copy. A T that is not the type of the recorded request makes the reference cast
      // throw std::bad_cast.
      if (it->method == method) return dynamic_cast<const T&>(*it->request);
    }
    throw std::runtime_error("no call of " + method);
  }
  // Metadata of the latest call of any method, empty when there was none; with concurrent calls,
  // which one is latest depends on timing.
  std::multimap<std::string, std::string> LastMetadata() const {
    std::lock_guard lock(mu_);
    return calls_.empty() ? std::multimap<std::string, std::string>{} : calls_.back().metadata;
  }

  grpc::ServerUnaryReactor* Handle(const char* method, grpc::CallbackServerContext* ctx,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* response) {
    // A deep copy, because gRPC owns the request and frees it once the call is over, while the log
    // lives on.
    Call call{method, std::shared_ptr<google::protobuf::Message>(request.New()), {}};
    call.request->CopyFrom(request);
    for (const auto& [k, v] : ctx->client_metadata()) {
      // Keys and values are views that need not end in a zero byte, so they are copied by length.
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::unique_lock lock(mu_);
    // Recorded before the reaction is chosen, so silent and unscripted calls are counted too.
    calls_.push_back(std::move(call));
    auto it = behaviours_.find(method);
    // Returned without Finish, which keeps the call open. The reactor belongs to no one here and
    // deletes itself in OnDone.
    if (it != behaviours_.end() && it->second.silent) return new SilentReactor();
    // A method with no script fails with its name in the message, so a forgotten Answer is easy to
    // spot in a test.
    grpc::Status status(grpc::StatusCode::UNIMPLEMENTED, std::string("not scripted: ") + method);
    if (it != behaviours_.end()) {
      status = it->second.status;
      // Copied while the lock is held, since a concurrent Answer or Fail could free the stored
      // response.
      if (it->second.response) response->CopyFrom(*it->second.response);
    }
    // Finishing needs only the local status, so the lock is released before control goes back to
    // gRPC.
    lock.unlock();
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

 private:
  // Keeps a call open until it is cancelled by the client, its deadline or the server's shutdown.
  // Finish must still be called then, because gRPC runs OnDone only after it; OnDone is the last
  // callback, which makes it the place to delete the object.
  class SilentReactor : public grpc::ServerUnaryReactor {
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
  };
  struct Behaviour {
    // Null when the method was scripted to fail or only silenced; the response then stays as gRPC
    // made it.
    std::unique_ptr<google::protobuf::Message> response;
    grpc::Status status = grpc::Status::OK;
    bool silent = false;
  };

  mutable std::mutex mu_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<Call> calls_;
};

// Overrides one generated callback method. Name must match the rpc exactly, as it is also the key
// that tests pass to Answer, Fail, Count and Last.
#define MD_FAKE_PEER_METHOD(Name, Req, Resp)                                           \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* ctx, const Req* request, \
                                 Resp* response) override {                            \
    return script_->Handle(#Name, ctx, *request, response);                            \
  }

class FakeApiVideo : public api_video::Api::CallbackService {
 public:
  explicit FakeApiVideo(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}
  MD_FAKE_PEER_METHOD(GetUserIDByToken, api_video::GetUserIDByTokenRequest,
                      api_video::GetUserIDByTokenResponse)
  MD_FAKE_PEER_METHOD(HasAccessToRecord, api_video::HasAccessToRecordRequest,
                      api_video::HasAccessToRecordResponse)
  MD_FAKE_PEER_METHOD(HasAccessToChannel, api_video::HasAccessToChannelRequest,
                      api_video::HasAccessToChannelResponse)
  MD_FAKE_PEER_METHOD(GetRecord, api_video::GetRecordRequest, api_video::GetRecordResponse)
  MD_FAKE_PEER_METHOD(GetRecordFileByRecordID, api_video::GetRecordFileByRecordIDRequest,
                      api_video::GetRecordFileByRecordIDResponse)
  MD_FAKE_PEER_METHOD(GetRecordPreview, api_video::GetRecordPreviewRequest,
                      api_video::GetRecordPreviewResponse)
  MD_FAKE_PEER_METHOD(GetChannelLogo, api_video::GetChannelLogoRequest,
                      api_video::GetChannelLogoResponse)
  MD_FAKE_PEER_METHOD(GetChannelBanner, api_video::GetChannelBannerRequest,
                      api_video::GetChannelBannerResponse)
  MD_FAKE_PEER_METHOD(GetPlaylistPreview, api_video::GetPlaylistPreviewRequest,
                      api_video::GetPlaylistPreviewResponse)
  MD_FAKE_PEER_METHOD(GetPlaylistPreviewByID, api_video::GetPlaylistPreviewByIDRequest,
                      api_video::GetPlaylistPreviewByIDResponse)
  MD_FAKE_PEER_METHOD(GetRecordSprites, api_video::GetRecordSpritesRequest,
                      api_video::GetRecordSpritesResponse)
  MD_FAKE_PEER_METHOD(GetPlaylistByID, api_video::GetPlaylistByIDRequest,
                      api_video::GetPlaylistByIDResponse)
  MD_FAKE_PEER_METHOD(GetAdBanner, api_video::GetAdBannerRequest, api_video::GetAdBannerResponse)

 private:
  // Shared with the server and the other services, so the script lives as long as any of them.
  std::shared_ptr<PeerScript> script_;
};

class FakeUsers : public st_users_service::UsersService::CallbackService {
 public:
  explicit FakeUsers(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}
  MD_FAKE_PEER_METHOD(Get, st_users_service::UserRequest, st_users_service::User)

 private:
  std::shared_ptr<PeerScript> script_;
};

class FakePolicies : public cfgs::Policies::CallbackService {
 public:
  explicit FakePolicies(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}
  MD_FAKE_PEER_METHOD(GetBoolValue, cfgs::PolicyRequest, google::protobuf::BoolValue)

 private:
  std::shared_ptr<PeerScript> script_;
};

class FakeAudit : public st_audit_service::AuditService::CallbackService {
 public:
  explicit FakeAudit(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}
  MD_FAKE_PEER_METHOD(Hit, st_audit_service::Message, google::protobuf::Empty)

 private:
  std::shared_ptr<PeerScript> script_;
};

class FakeMediaGate : public ::media_gate::MediaGate::CallbackService {
 public:
  explicit FakeMediaGate(std::shared_ptr<PeerScript> script) : script_(std::move(script)) {}
  MD_FAKE_PEER_METHOD(GetSubtitles, ::media_gate::GetSubtitlesRequest,
                      ::media_gate::GetSubtitlesResponse)
  MD_FAKE_PEER_METHOD(GetSummary, ::media_gate::GetSummaryRequest, ::media_gate::GetSummaryResponse)
  MD_FAKE_PEER_METHOD(DownloadCloudFile, ::media_gate::DownloadCloudFileRequest,
                      ::media_gate::DownloadCloudFileResponse)

 private:
  std::shared_ptr<PeerScript> script_;
};

#undef MD_FAKE_PEER_METHOD

// Every fake service over one script, served on 127.0.0.1:<ephemeral port>.
class FakePeerServer {
 public:
  // Starts listening before it returns, so Address() can be used at once. Credentials other than
  // the insecure default let a test serve over TLS.
  explicit FakePeerServer(
      std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials())
      : script_(std::make_shared<PeerScript>()),
        api_(script_),
        users_(script_),
        policies_(script_),
        audit_(script_),
        gate_(script_) {
    grpc::ServerBuilder builder;
    // Port 0 makes the system choose a free one, so servers in parallel tests don't collide. The
    // chosen number is written to port_ during BuildAndStart, not here.
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    // -1 lifts the size limit; gRPC otherwise refuses received messages over 4 MB, which a file
    // download can exceed.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&api_);
    builder.RegisterService(&users_);
    builder.RegisterService(&policies_);
    builder.RegisterService(&audit_);
    builder.RegisterService(&gate_);
    server_ = builder.BuildAndStart();
    // Throwing here means the destructor does not run, so it can rely on server_ being set.
    if (!server_ || port_ == 0) throw std::runtime_error("fake peer did not start");
  }
  // The deadline has already passed, so open calls are cancelled at once. Without it, Shutdown
  // would wait for silent calls that end only by cancellation.
  ~FakePeerServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  FakePeerServer(const FakePeerServer&) = delete;
  FakePeerServer& operator=(const FakePeerServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  PeerScript& Script() { return *script_; }

 private:
  // Declared before the services because members are initialised in this order and each service
  // copies the pointer.
  std::shared_ptr<PeerScript> script_;
  FakeApiVideo api_;
  FakeUsers users_;
  FakePolicies policies_;
  FakeAudit audit_;
  FakeMediaGate gate_;
  int port_ = 0;
  // Declared last so that it is destroyed first: the server holds plain pointers to the services
  // above.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace md::fakes
