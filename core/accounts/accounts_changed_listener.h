#pragma once

// Told of each new accounts snapshot the daemon publishes, on the loop,
// after the snapshot became current. Never waits.

#include <memory>

#include "core/contracts/accounts_snapshot.h"

namespace drav {

class IAccountsChangedListener {
 public:
  virtual ~IAccountsChangedListener() = default;
  virtual void OnAccountsChanged(const std::shared_ptr<const AccountsSnapshotDto>& snapshot) = 0;
};

}  // namespace drav
