#pragma once

// Where the accounts snapshot the daemon published last is read, on the
// loop.

#include <memory>

#include "core/contracts/accounts_snapshot.h"

namespace drav {

class IAccountsSnapshotSource {
 public:
  virtual ~IAccountsSnapshotSource() = default;
  // Null before the first snapshot.
  virtual std::shared_ptr<const AccountsSnapshotDto> Current() const = 0;
};

}  // namespace drav
