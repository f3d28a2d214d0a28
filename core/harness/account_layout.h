#pragma once

// What the daemon reads of a vendor's account directory: how far the tool's
// recording is wired into it, which of its files change that, where its
// program keeps the session files that carry the account's usage, and
// whether each account has a model catalog of its own. Each vendor with
// accounts answers for its own layout (core/harness/<vendor>/); the table of
// layouts gives every harness its row, the layout of none for a vendor
// whose accounts are not wired for recording.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/vendor_facts.h"
#include "core/harness/vendor_account.h"

namespace drav {

enum class RecordingState { kNotWired, kBroken, kInstalled, kRecording };

class IAccountLayout {
 public:
  constexpr virtual ~IAccountLayout() = default;
  // How far the tool's recording is wired into the account's directory;
  // `home` is the person's home (its default account directories).
  virtual RecordingState State(const VendorAccount& account, const std::string& home) const = 0;
  // The account's files whose change can change its state while the
  // directory's registration stays the same, so that a change of one asks
  // for the account to be probed again.
  virtual std::vector<std::string> WiringFiles(const VendorAccount& account, const std::string& home) const = 0;
  // The directory under which the vendor's program keeps the account's
  // session files (whose lines carry its usage readings); none when they
  // are not read for that.
  virtual std::optional<std::string> SessionsDirectory(const VendorAccount& account, const std::string& home) const = 0;
  // The vendor's program keeps its model catalog in the account's
  // directory, so each account's catalog is probed apart. At most one
  // vendor does (the catalogs by account are keyed by account id alone);
  // the table of layouts checks it when it is compiled.
  constexpr virtual bool KeepsModelCatalog() const { return false; }
};

// The layout of a vendor whose accounts are not wired for recording:
// not wired, no files, no session files, no catalog of their own.
class NoAccountLayout final : public IAccountLayout {
 public:
  RecordingState State(const VendorAccount& account, const std::string& home) const override;
  std::vector<std::string> WiringFiles(const VendorAccount& account, const std::string& home) const override;
  std::optional<std::string> SessionsDirectory(const VendorAccount& account, const std::string& home) const override;
};

struct AccountLayouts {
  // The layout of a harness's accounts (the table in vendor_tables/).
  static const IAccountLayout& For(HarnessId vendor);
  // Whether the accounts of the vendor with this id (exact) keep a model
  // catalog of their own; false for an unknown id.
  static bool KeepModelCatalogs(std::string_view vendor_id);
  // The vendor whose accounts keep a model catalog of their own; none when
  // no vendor's do.
  static std::optional<HarnessId> ModelCatalogVendor();
};

struct AccountFiles {
  // A file that exists with text that is not a JSON object. Missing and
  // blank files are not malformed; an unreadable one is.
  static bool IsMalformed(const std::string& path);
};

}  // namespace drav
