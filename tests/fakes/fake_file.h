#pragma once
// An in-memory file interactor: files by store and key, files of the cloud instance by remote
// path, injectable failures, and a log of every call.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/interfaces.h"
#include "util/paths.h"

namespace md::fakes {

class FakeFile : public domain::File {
 public:
  // A body in memory that can fail midway like a store connection that breaks.
  class Body final : public domain::ObjectBody {
   public:
    Body(std::string content, std::size_t piece, int fails_after)
        : content_(std::move(content)), piece_(piece), fails_after_(fails_after) {}
    domain::Task<Result<std::string_view>> Next() override {
      if (fails_after_ >= 0 && pieces_ >= fails_after_) {
        co_return Error("GET \"http://store.test/x\": unexpected EOF: connection reset");
      }
      const std::size_t n = std::min(piece_, content_.size() - offset_);
      const std::string_view piece(content_.data() + offset_, n);
      offset_ += n;
      ++pieces_;
      co_return piece;
    }

   private:
    std::string content_;
    std::size_t piece_;
    int fails_after_;
    std::size_t offset_ = 0;
    int pieces_ = 0;
  };

  struct Call {
    std::string op;          // "GetFile", "OpenFile", "GetCloudFile", "GetPresignURL"
    std::string key;         // the key read (GetFile: prefix and path joined; presign: joined)
    std::string cache_name;  // GetCloudFile only
    std::string store_id;
    bool use_local_copy = false;
  };

  void Put(const std::string& store_id, const std::string& key, std::string content) {
    files[{store_id, key}] = std::move(content);
  }
  void PutCloud(const std::string& remote_path, std::string content) {
    cloud_files[remote_path] = std::move(content);
  }

  domain::Task<Result<domain::FileStream>> GetFile(const Context&, std::string path,
                                                   std::string key_prefix,
                                                   std::string store_id) override {
    const std::string key = PathJoin({key_prefix, path});
    calls.push_back({"GetFile", key, "", store_id, false});
    if (get_error) co_return *get_error;
    auto it = files.find({store_id, key});
    if (it == files.end()) {
      co_return Error::WithSentinel("key " + key, domain::ErrFileNotFound()).Wrap("S3 error");
    }
    co_return domain::FileStream{it->second, std::string(PathBase(path)),
                                 static_cast<std::int64_t>(it->second.size())};
  }

  // The file with its content as a body read in pieces of `piece_size`; the body fails after
  // `body_fails_after` pieces when that is set.
  // The read is answered as a store answers it (domain::DecideRead), the files' validators being
  // `etag` and `last_modified`.
  domain::Task<Result<domain::FileStream>> OpenFile(const Context&, std::string path,
                                                    std::string key_prefix, std::string store_id,
                                                    domain::ReadRequest read) override {
    const std::string key = PathJoin({key_prefix, path});
    calls.push_back({"OpenFile", key, "", store_id, false});
    reads.push_back(read);
    if (get_error) co_return *get_error;
    auto it = files.find({store_id, key});
    if (it == files.end()) {
      co_return Error::WithSentinel("key " + key, domain::ErrFileNotFound()).Wrap("S3 error");
    }
    domain::FileStream file;
    file.FileName = std::string(PathBase(path));
    file.Meta.ETag = etag;
    file.Meta.LastModified = last_modified;
    file.Meta.Ranges = true;
    domain::DecideRead(file.Meta, static_cast<std::int64_t>(it->second.size()), read);
    std::string content;
    if (file.Meta.Outcome == domain::ReadOutcome::kWhole) content = it->second;
    if (file.Meta.Outcome == domain::ReadOutcome::kPartial) {
      content = it->second.substr(file.Meta.Span.first, file.Meta.Span.Length());
    }
    file.FileSize = static_cast<std::int64_t>(content.size());
    if (!read.head)
      file.Body = std::make_shared<Body>(std::move(content), piece_size, body_fails_after);
    co_return file;
  }

  domain::Task<Result<domain::FileStream>> GetCloudFile(const Context&, std::string remote_path,
                                                        std::string cache_name,
                                                        std::string store_id,
                                                        bool use_local_copy) override {
    calls.push_back({"GetCloudFile", remote_path, cache_name, store_id, use_local_copy});
    auto it = cloud_files.find(remote_path);
    if (it == cloud_files.end()) co_return Error("no such file on the cloud").Wrap("GRPC error");
    co_return domain::FileStream{it->second, std::string(PathBase(remote_path)),
                                 static_cast<std::int64_t>(it->second.size())};
  }

  domain::Task<Result<std::string>> GetPresignURL(const Context&, std::string dir,
                                                  domain::Resolution resolution,
                                                  std::string file_name,
                                                  std::string store_id) override {
    const std::string key = PathJoin({dir, resolution, file_name});
    calls.push_back({"GetPresignURL", key, "", store_id, false});
    if (presign_error) co_return *presign_error;
    co_return "http://store.test/" + store_id + "/" + key + "?X-Amz-Expires=10";
  }

  std::map<std::pair<std::string, std::string>, std::string> files;  // (store, key) -> content
  std::map<std::string, std::string> cloud_files;                    // remote path -> content
  std::optional<Error> get_error;                                    // every GetFile fails with it
  std::optional<Error> presign_error;  // every GetPresignURL fails with it
  std::size_t piece_size = 64 * 1024;  // pieces of the bodies OpenFile hands out
  int body_fails_after = -1;           // pieces a body yields before it fails; -1 = never
  std::vector<Call> calls;
  std::vector<domain::ReadRequest> reads;  // of every OpenFile
  std::string etag = "\"fake-etag\"";
  std::string last_modified = "Tue, 15 Nov 1994 08:12:31 GMT";
};

}  // namespace md::fakes
