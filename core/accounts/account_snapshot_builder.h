#pragma once

// The accounts snapshot the daemon shows the server and local subscribers:
// one view per registered account, in registry order, and each vendor's
// default account directory, with each account's usage reading of its
// current login.

#include <map>
#include <optional>
#include <string>

#include "core/accounts/account_store.h"
#include "core/accounts/reading_file.h"
#include "core/contracts/accounts_snapshot.h"
#include "core/harness/account_layout.h"

namespace drav {

struct RecordingStates {
  static std::string_view Token(RecordingState state);
};

struct AccountWiring {
  // As the layout of the account's vendor reads its directory.
  static RecordingState State(const VendorAccount& account, const std::string& home);
};

struct DirectoryKey {
  // The physical path without a trailing separator, in lower case; none for
  // a path that cannot be made physical.
  static std::optional<std::string> Of(const std::string& path);
};

struct AccountSnapshotBuilder {
  static AccountsSnapshotDto Build(const AccountRegistry& registry, const std::string& host_id,
                                   const std::map<HarnessId, std::string>& defaults, const std::string& home,
                                   const std::map<std::string, ReadingFile>& readings);
  // The same content: every member compared, the times as instants (an
  // offset of its own is no change), the readings as the reading merge
  // compares them.
  static bool Equivalent(const AccountsSnapshotDto& a, const AccountsSnapshotDto& b);
};

}  // namespace drav
