/*
 * Creates a configuration record with its start time and a random service ID, and answers
 * read-only questions about a record's mode and its gRPC peers.
 */
#include "app/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "util/strings.h"
#include "util/uuid.h"

namespace md::config {

Config New() {
  Config c;
  c.startAt = std::chrono::system_clock::now();
  c.serviceID = Uuid::NewRandom().String();
  return c;
}

bool Common::IsDevEnv() const {
  return EqualsIgnoreCase(Mode, "DEV");
}

std::pair<std::shared_ptr<GRPCClient>, bool> Common::GetServicesGRPCByName(
    const std::string& name) const {
  auto it = Services.grpc.find(name);
  if (it == Services.grpc.end()) return {nullptr, false};
  return {it->second, true};
}

// Compares both ways: for names a and b against entries a and c, it reports c as extra data and b
// as not found.
Status Common::ValidateServicesGRPC(const std::vector<std::string>& names) const {
  std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> problems;
  for (const auto& [name, entry] : Services.grpc) {
    if (!entry) {
      // A listed name with an empty entry stays in the set and is reported as missing too.
      problems.push_back(fmt::format("grpc service {} is nil", name));
      continue;
    }
    // The set holds a repeated name once, so its single entry still satisfies it; erase returns 0
    // only for a name nobody asked for.
    if (wanted.erase(name) == 0) {
      problems.push_back(fmt::format("grpc service {} extra data in config", name));
    }
  }
  for (const auto& name : wanted) {
    problems.push_back(fmt::format("grpc service {} not found in config", name));
  }
  if (problems.empty()) return Ok();
  return Error(fmt::format("grpc services are not valid: [{}]", fmt::join(problems, " ")));
}

}  // namespace md::config
