#pragma once
// Who asks: what the access step of a request learnt from its access token. A plain value, copied
// freely; the anonymous caller is the default.

#include <optional>
#include <string>

#include "util/uuid.h"

namespace md::domain {

struct Caller {
  NullUuid user;      // valid only when the access step resolved a user
  std::string token;  // the access token the user and organization were resolved from
  std::optional<Uuid> organization;  // the user's organization, known once the user was fetched
};

}  // namespace md::domain
