#pragma once
// A MediaGateService that serves files from a map and counts the calls it receives.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeMediaGate : public domain::MediaGateService {
 public:
  // Serves `content` for (path, s3_id).
  void AddFile(const std::string& path, const std::string& s3_id, std::string content) {
    std::lock_guard lock(mu_);
    files_[{path, s3_id}] = std::move(content);
  }
  // Every call fails with `error` while set.
  void FailWith(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    // Passing nullopt clears the failure, and the files added before are served again.
    error_ = std::move(error);
  }
  int Downloads() const { return downloads_.load(); }

  domain::Task<Result<domain::FileStream>> DownloadCloudFile(const Context&, std::string file_path,
                                                             std::string s3_id) override {
    ++downloads_;
    std::lock_guard lock(mu_);
    if (error_) co_return *error_;
    auto it = files_.find({file_path, s3_id});
    if (it == files_.end()) {
      co_return Error::Grpc(GrpcCode::kNotFound, "file not found on cloud: " + file_path);
    }
    domain::FileStream file;
    file.FileContent = it->second;
    file.FileSize = static_cast<std::int64_t>(it->second.size());
    auto slash = file_path.rfind('/');
    file.FileName = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    co_return file;
  }
  domain::Task<Result<std::pair<std::string, std::string>>> GetSubtitles(
      const Context&, std::string record_id) override {
    std::lock_guard lock(mu_);
    asked_.push_back("GetSubtitles " + record_id);
    co_return subtitles;
  }
  domain::Task<Result<std::string>> GetSummary(const Context&, std::string record_id) override {
    std::lock_guard lock(mu_);
    asked_.push_back("GetSummary " + record_id);
    co_return summary;
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // The answers of GetSubtitles ((JSON, VTT)) and GetSummary.
  Result<std::pair<std::string, std::string>> subtitles =
      Error::Grpc(GrpcCode::kUnimplemented, "not used");
  Result<std::string> summary = Error::Grpc(GrpcCode::kUnimplemented, "not used");

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> files_;
  std::optional<Error> error_;
  std::atomic<int> downloads_{0};
  std::vector<std::string> asked_;
};

}  // namespace md::fakes
