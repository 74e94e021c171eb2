#pragma once
// The file interactor: the one place handlers obtain file content. Reads objects of the local
// stores into memory, presigns URLs, and fetches files of cloud-only records from the cloud
// instance, keeping local copies under "cache/" for the files that no longer change.
// Holds no state of its own; safe for concurrent use.

#include <memory>
#include <string>

#include "domain/interfaces.h"
#include "logging/logger.h"

namespace md::domain {

class FileInteractor : public File {
 public:
  // `media_gate` may be null when no cloud instance is configured; cloud fetches then fail.
  FileInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                 std::shared_ptr<MediaGateService> media_gate,
                 std::shared_ptr<S3Repository> s3_repository, logging::LoggerPtr logger);

  Task<Result<FileStream>> GetFile(const Context& ctx, std::string path, std::string key_prefix,
                                   std::string store_id) override;
  // As GetFile, with the content left in the store: FileStream::Body reads it on demand.
  Task<Result<FileStream>> OpenFile(const Context& ctx, std::string path, std::string key_prefix,
                                    std::string store_id, ReadRequest read) override;
  // With `use_local_copy`, a copy under "cache/<cache_name>" is read when present; otherwise the
  // file comes from the cloud instance and a detached task stores the copy (the response does
  // not wait for it).
  Task<Result<FileStream>> GetCloudFile(const Context& ctx, std::string remote_path,
                                        std::string cache_name, std::string store_id,
                                        bool use_local_copy) override;
  Task<Result<std::string>> GetPresignURL(const Context& ctx, std::string dir,
                                          Resolution resolution, std::string file_name,
                                          std::string store_id) override;

 private:
  std::shared_ptr<ApiAdapter> api_adapter_;  // held for the interactor's owners, not used here
  std::shared_ptr<MediaGateService> media_gate_;
  std::shared_ptr<S3Repository> s3_repository_;
  logging::LoggerPtr logger_;
};

std::shared_ptr<File> NewFileInteractor(std::shared_ptr<ApiAdapter> api_adapter,
                                        std::shared_ptr<MediaGateService> media_gate,
                                        std::shared_ptr<S3Repository> s3_repository,
                                        logging::LoggerPtr logger);

}  // namespace md::domain
