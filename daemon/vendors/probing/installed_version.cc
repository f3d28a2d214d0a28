/*
 * Finds a vendor's installed version by using its harness value as the row index, with a fallback
 * object for unknown names.
 */
#include "daemon/vendors/probing/installed_version.h"

namespace drav {

boost::asio::awaitable<std::optional<std::string>> NoInstalledVersion::AskAsync() { co_return std::nullopt; }

IInstalledVersion& InstalledVersions::For(std::string_view vendor) const {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return *none_;
  return *rows_.at(static_cast<size_t>(*harness));
}

}  // namespace drav
