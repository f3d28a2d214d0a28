#pragma once

// The version of a vendor's program installed now, which a review flow's
// reviewer certification compares: asked of the program at each certified
// launch, since it may have been updated since the daemon started. Each
// vendor that certifies it has its own in its folder, chosen by the vendor's
// row in daemon/vendors/vendor_tables/installed_version_table.cc; a vendor
// whose certification compares no installed version has the row of none.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "core/contracts/vendor_facts.h"

namespace drav {

class DaemonConfig;
class HarnessRegistry;

class IInstalledVersion {
 public:
  virtual ~IInstalledVersion() = default;
  // The installed program's version; none when it cannot be read, or when
  // the vendor compares none.
  virtual boost::asio::awaitable<std::optional<std::string>> AskAsync() = 0;
};

// The installed version of a vendor whose certification compares none.
class NoInstalledVersion final : public IInstalledVersion {
 public:
  boost::asio::awaitable<std::optional<std::string>> AskAsync() override;
};

// What the vendors' rows make their installed versions from; each outlives
// the versions.
struct InstalledVersionParts {
  std::shared_ptr<const HarnessRegistry> harnesses;
  const DaemonConfig& config;
};

// Every vendor's installed version, one a harness.
class InstalledVersions {
 public:
  // `rows` in harness order.
  explicit InstalledVersions(std::array<Shared<IInstalledVersion>, kHarnessCount> rows) : rows_(std::move(rows)) {}
  // Made by every vendor's row.
  static InstalledVersions Make(const InstalledVersionParts& parts);

  // The installed version of `vendor`; the one of none for an id that names
  // no harness.
  IInstalledVersion& For(std::string_view vendor) const;

 private:
  std::array<Shared<IInstalledVersion>, kHarnessCount> rows_;
  Shared<IInstalledVersion> none_ = MakeShared<NoInstalledVersion>();
};

}  // namespace drav
