#pragma once

// What asks the refresher for a refresh of one account: the publisher, when
// a reading newly shows the account blocked or the vendor files wired into
// it changed.

#include <string>

namespace drav {

class IAccountRefreshRequests {
 public:
  virtual ~IAccountRefreshRequests() = default;
  // A refresh at least the refresher's spacing after the account's last one.
  virtual void Request(const std::string& account_id) = 0;
  // A prompt refresh that ignores that spacing, at most once per spacing.
  virtual void RequestSoon(const std::string& account_id) = 0;
};

}  // namespace drav
