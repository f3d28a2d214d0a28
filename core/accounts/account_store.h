#pragma once

// Where the vendor accounts the daemon knows are kept.

#include <string>

#include "core/store/daemon_store.h"

namespace drav {

class AccountStore {
 public:
  explicit AccountStore(std::string directory) : directory_(std::move(directory)) {}

  // The directory "accounts" next to the daemons directory.
  static AccountStore Beside(const DaemonStore& store);

  const std::string& Directory() const { return directory_; }
  bool operator==(const AccountStore&) const = default;

 private:
  std::string directory_;
};

}  // namespace drav
