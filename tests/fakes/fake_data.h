#pragma once
// A data interactor with canned answers: access decisions (per user, else a default), one record,
// and a log of the access questions. Image operations answer "not used here".

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeData : public domain::Data {
 public:
  using Access = Result<std::pair<bool, bool>>;  // (has access, is on cloud)

  domain::Task<Access> HasAccessToRecord(Context, Uuid user_id, Uuid record_id) override {
    record_access_calls.emplace_back(user_id, record_id);
    auto it = access_by_user.find(user_id.String());
    co_return it != access_by_user.end() ? it->second : access;
  }
  domain::Task<Access> HasAccessToChannel(Context, Uuid user_id, Uuid channel_id) override {
    channel_access_calls.emplace_back(user_id, channel_id);
    co_return access;
  }
  domain::Task<Result<domain::Record>> GetRecord(Context, std::string record_id) override {
    get_record_calls.push_back(record_id);
    co_return record;
  }

  domain::Task<Result<domain::BaseImage>> GetRecordPreview(Context, Uuid, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetChannelLogo(Context, Uuid, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetChannelBanner(Context, Uuid, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<std::string>> GetRecordSprites(Context, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreview(Context, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreviewByID(Context, Uuid, Uuid,
                                                                 NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::Playlist>> GetPlaylistByID(Context, Uuid) override {
    co_return NotUsed();
  }

  Access access = std::pair{true, false};
  std::map<std::string, Access> access_by_user;  // user ID text -> answer
  Result<domain::Record> record = domain::Record{};
  std::vector<std::pair<Uuid, Uuid>> record_access_calls;
  std::vector<std::pair<Uuid, Uuid>> channel_access_calls;
  std::vector<std::string> get_record_calls;

 private:
  static Error NotUsed() { return Error("FakeData: not used here"); }
};

}  // namespace md::fakes
