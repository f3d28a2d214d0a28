#pragma once

// Where the accounts snapshot the daemon published last is read, on the
// loop.

#include <memory>
#include <utility>

#include "core/contracts/accounts_snapshot.h"

namespace drav {

class IAccountsSnapshotSource {
 public:
  virtual ~IAccountsSnapshotSource() = default;
  // Null before the first snapshot.
  virtual std::shared_ptr<const AccountsSnapshotDto> Current() const = 0;
};

// The snapshot published last, held apart from its publisher: made before
// both the publisher and the readers that exist before it (the hub
// connection's registration answers), so that neither is bound to the
// other after construction.
class PublishedAccountsSnapshot final : public IAccountsSnapshotSource {
 public:
  std::shared_ptr<const AccountsSnapshotDto> Current() const override { return current_; }
  void Publish(std::shared_ptr<const AccountsSnapshotDto> snapshot) { current_ = std::move(snapshot); }

 private:
  std::shared_ptr<const AccountsSnapshotDto> current_;
};

}  // namespace drav
