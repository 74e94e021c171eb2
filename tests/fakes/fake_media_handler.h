#pragma once
// A media handler that answers 200 with the name of the operation that ran and remembers what the
// access middlewares left in the exchange's caller. Optional per-call behaviour for fault tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/media_handler.h"
#include "util/uuid.h"

namespace md::fakes {

class FakeMediaHandler : public api::MediaHandler {
 public:
  struct Call {
    std::string op;
    std::vector<std::pair<std::string, std::string>> params;  // the route's named parameters
    // This and the optionals below stay empty when the store had no such value, which differs from
    // a stored false or an invalid user.
    std::optional<bool> is_un_auth;
    std::optional<NullUuid> user_id;
    std::optional<std::string> access_token;
    std::optional<Uuid> org_id;
  };

  // Runs instead of the default answer when set.
  std::function<Task(http::Exchange&)> behaviour;

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

// The stringised method name becomes the logged op and the default body, so a route wired to the
// wrong operation shows up in either.
#define MD_FAKE_OP(name)                   \
  Task name(http::Exchange& ex) override { \
    return Handle(#name, ex);              \
  }
  MD_FAKE_OP(GetM3u8)
  MD_FAKE_OP(GetTs)
  MD_FAKE_OP(GetFile)
  MD_FAKE_OP(GetMinPreview)
  MD_FAKE_OP(GetOriginalPreview)
  MD_FAKE_OP(GetPreviewDerivative)
  MD_FAKE_OP(GetRecordSprites)
  MD_FAKE_OP(GetSpeechToTextJSON)
  MD_FAKE_OP(GetSpeechToTextVTT)
  MD_FAKE_OP(GetChannelMinBanner)
  MD_FAKE_OP(GetChannelOriginalBanner)
  MD_FAKE_OP(GetChannelBannerDerivative)
  MD_FAKE_OP(GetChannelMinLogo)
  MD_FAKE_OP(GetChannelOriginalLogo)
  MD_FAKE_OP(GetChannelLogoDerivative)
  MD_FAKE_OP(GetAdBanner)
  MD_FAKE_OP(GetPlaylistPreview)
  MD_FAKE_OP(GetPlaylistPreviewByID)
#undef MD_FAKE_OP

 private:
  Task Handle(std::string op, http::Exchange& ex) {
    Call c;
    c.op = op;
    for (const char* p :
         {"record_id", "m3u8_file", "resolution", "ts_file", "file_path", "preview_id", "filename",
          "records_file_id", "record_file_id", "lang", "channel_id", "banner_id", "logo_id",
          "object_id", "banner_type", "playlist_id"}) {
      if (auto v = ex.Param(p); !v.empty()) c.params.emplace_back(p, std::string(v));
    }
    c.is_un_auth = ex.UnAuth();
    c.user_id = ex.caller().user;
    if (!ex.caller().token.empty()) c.access_token = ex.caller().token;
    c.org_id = ex.caller().organization;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    if (behaviour) co_return co_await behaviour(ex);
    co_return co_await ex.Blob(200, "text/plain", op);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace md::fakes
