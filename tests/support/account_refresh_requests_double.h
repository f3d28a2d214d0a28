#pragma once

// Remembers the refreshes the publisher asked for, in order.

#include <string>
#include <vector>

#include "daemon/accounts/account_refresh_requests.h"

namespace drav::testing_support {

class RecordingRefreshRequests final : public IAccountRefreshRequests {
 public:
  void Request(const std::string& account_id) override { plain.push_back(account_id); }
  void RequestSoon(const std::string& account_id) override { soon.push_back(account_id); }
  std::vector<std::string> plain;
  std::vector<std::string> soon;
};

}  // namespace drav::testing_support
