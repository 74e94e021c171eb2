#pragma once
// A users service with one canned answer; records the IDs asked for.

#include <vector>

#include "domain/interfaces.h"

namespace md::fakes {

class FakeUserService : public domain::UserService {
 public:
  domain::Task<Result<domain::User>> GetUserByID(const Context&, Uuid user_id) override {
    asked.push_back(user_id);
    co_return user;
  }

  Result<domain::User> user = domain::User{};
  std::vector<Uuid> asked;
};

}  // namespace md::fakes
