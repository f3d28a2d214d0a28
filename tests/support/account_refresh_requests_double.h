#pragma once

// Remembers the refreshes the publisher asked for, and the snapshots it
// announced, in order.

#include <memory>
#include <string>
#include <vector>

#include "core/accounts/accounts_changed_listener.h"
#include "daemon/accounts/account_refresh_requests.h"

namespace drav::testing_support {

class RecordingRefreshRequests final : public IAccountRefreshRequests {
 public:
  void Request(const std::string& account_id) override { plain.push_back(account_id); }
  void RequestSoon(const std::string& account_id) override { soon.push_back(account_id); }
  std::vector<std::string> plain;
  std::vector<std::string> soon;
};

class RecordingAccountsChanged final : public IAccountsChangedListener {
 public:
  void OnAccountsChanged(const std::shared_ptr<const AccountsSnapshotDto>& snapshot) override {
    announced.push_back(snapshot);
  }
  std::vector<std::shared_ptr<const AccountsSnapshotDto>> announced;
};

}  // namespace drav::testing_support
