#pragma once
// A data interactor with canned answers: access decisions (per user, else a default), one record,
// one image document and one playlist, and a log of the questions asked. Sprites answer "not used
// here".

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeData : public domain::Data {
 public:
  using Access = Result<domain::RecordAccess>;

  domain::Task<Access> HasAccessToRecord(const Context&, Uuid user_id, Uuid record_id) override {
    record_access_calls.emplace_back(user_id, record_id);
    auto it = access_by_user.find(user_id.String());
    co_return it != access_by_user.end() ? it->second : access;
  }
  domain::Task<Access> HasAccessToChannel(const Context&, Uuid user_id, Uuid channel_id) override {
    channel_access_calls.emplace_back(user_id, channel_id);
    co_return access;
  }
  domain::Task<Result<domain::Record>> GetRecord(const Context&, std::string record_id) override {
    get_record_calls.push_back(record_id);
    co_return record;
  }

  // Every image lookup answers `image` and is logged as (operation, IDs in order, user).
  struct ImageCall {
    // The name of the method called, which tells the lookups apart in their shared log.
    std::string op;
    std::vector<Uuid> ids;
    NullUuid user;
  };
  domain::Task<Result<domain::BaseImage>> GetRecordPreview(const Context&, Uuid record_id,
                                                           Uuid preview_id,
                                                           NullUuid user) override {
    image_calls.push_back({"GetRecordPreview", {record_id, preview_id}, user});
    co_return image;
  }
  domain::Task<Result<domain::BaseImage>> GetChannelLogo(const Context&, Uuid channel_id,
                                                         Uuid logo_id, NullUuid user) override {
    image_calls.push_back({"GetChannelLogo", {channel_id, logo_id}, user});
    co_return image;
  }
  domain::Task<Result<domain::BaseImage>> GetChannelBanner(const Context&, Uuid channel_id,
                                                           Uuid banner_id, NullUuid user) override {
    image_calls.push_back({"GetChannelBanner", {channel_id, banner_id}, user});
    co_return image;
  }
  domain::Task<Result<std::string>> GetRecordSprites(const Context&, Uuid, NullUuid) override {
    co_return NotUsed();
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreview(const Context&, Uuid playlist_id,
                                                             NullUuid user) override {
    image_calls.push_back({"GetPlaylistPreview", {playlist_id}, user});
    co_return image;
  }
  domain::Task<Result<domain::BaseImage>> GetPlaylistPreviewByID(const Context&, Uuid playlist_id,
                                                                 Uuid preview_id,
                                                                 NullUuid user) override {
    image_calls.push_back({"GetPlaylistPreviewByID", {playlist_id, preview_id}, user});
    co_return image;
  }
  domain::Task<Result<domain::Playlist>> GetPlaylistByID(const Context&,
                                                         Uuid playlist_id) override {
    playlist_calls.push_back(playlist_id);
    co_return playlist;
  }

  Access access = domain::RecordAccess{true, false};
  // An entry replaces the default completely, so it can hold an error for one user while the
  // others still get access.
  std::map<std::string, Access> access_by_user;  // user ID text -> answer
  Result<domain::Record> record = domain::Record{};
  std::vector<std::pair<Uuid, Uuid>> record_access_calls;
  std::vector<std::pair<Uuid, Uuid>> channel_access_calls;
  std::vector<std::string> get_record_calls;
  // Image lookups fail until a test assigns a document, yet they still land in image_calls.
  Result<domain::BaseImage> image = NotUsed();
  std::vector<ImageCall> image_calls;
  Result<domain::Playlist> playlist = NotUsed();
  std::vector<Uuid> playlist_calls;

 private:
  static Error NotUsed() { return Error("FakeData: not used here"); }
};

}  // namespace md::fakes
