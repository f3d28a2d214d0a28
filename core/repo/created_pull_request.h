#pragma once

// A pull request that a session's transcript showed being created, waiting
// to be linked to the session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace drav {

struct CreatedPullRequest {
  std::string owner;
  std::string repo_name;
  int32_t number = 0;
  std::string url;
  // When the creation was seen without its confirmation.
  std::optional<std::chrono::system_clock::time_point> unconfirmed_at;
  bool operator==(const CreatedPullRequest&) const = default;
};

}  // namespace drav
