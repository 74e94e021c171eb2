#pragma once
// A video API adapter with canned answers for tokens, access, records, the record file row and ad
// banners; the image and playlist operations answer "not used here".

#include <string>
#include <utility>
#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeApiAdapter : public domain::ApiAdapter {
 public:
  domain::Task<Result<Uuid>> GetUserIDByToken(const Context&, std::string token) override {
    tokens.push_back(token);
    co_return user_by_token;
  }
  domain::Task<Result<domain::RecordAccess>> HasAccessToRecord(const Context&, Uuid,
                                                               Uuid) override {
    co_return access;
  }
  domain::Task<Result<domain::RecordAccess>> HasAccessToChannel(const Context&, Uuid,
                                                                Uuid) override {
    co_return access;
  }
  domain::Task<Result<domain::Record>> GetRecord(const Context&, std::string) override {
    co_return record;
  }
  domain::Task<Result<domain::RecordFile>> GetRecordFileDataByRecordID(const Context&,
                                                                       Uuid record_id) override {
    record_file_calls.push_back(record_id);
    co_return record_file;
  }

  domain::Task<Result<domain::BaseImage>> GetRecordPreview(const Context&, Uuid, Uuid,
                                                           NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetChannelLogo(const Context&, Uuid, Uuid,
                                                         NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetChannelBanner(const Context&, Uuid, Uuid,
                                                           NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreview(const Context&, Uuid,
                                                             NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreviewByID(const Context&, Uuid, Uuid,
                                                                 NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<std::string>> GetRecordSprites(const Context&, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::Playlist>> GetPlaylistByID(const Context&, Uuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::AdBanner>> GetAdBanner(const Context&, Uuid banner_id) override {
    ad_banner_calls.push_back(banner_id);
    co_return ad_banner;
  }

  Result<Uuid> user_by_token = Uuid{};
  Result<domain::RecordAccess> access = domain::RecordAccess{true, false};
  Result<domain::Record> record = domain::Record{};
  Result<domain::RecordFile> record_file = domain::RecordFile{};
  std::vector<std::string> tokens;
  std::vector<Uuid> record_file_calls;
  // An error until a test assigns a banner; the requested ID is logged either way.
  Result<domain::AdBanner> ad_banner = NotUsed();
  std::vector<Uuid> ad_banner_calls;

 private:
  // One Error serves all the unused operations because it converts to a Result of any value type.
  static Error NotUsed() { return Error("FakeApiAdapter: not used here"); }
};

}  // namespace md::fakes
