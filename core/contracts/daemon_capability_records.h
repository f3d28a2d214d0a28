#pragma once

// What the daemon tells the server about its vendors: the unattended-launch
// capabilities of each advertised vendor. The model choices each vendor (or
// vendor account) offers are in vendor_model_option.h, which the model
// catalogs include without these records, that grow with every capability.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

// One vendor as advertised to the server for unattended launches.
struct UnattendedVendorCapability {
  std::string vendor;
  std::optional<std::string> cli_version;
  std::optional<std::string> launcher_policy_version;
  bool borrowed_review_supported = false;
  std::optional<std::string> borrowed_review_containment;
  bool supports_reviewer_model_resolution = false;
  std::optional<std::string> reviewer_model_policy_version;
  bool supports_launch_posture = false;
  bool supports_approvals_reviewer = false;
  std::optional<std::string> interactive_transport;

  bool operator==(const UnattendedVendorCapability&) const = default;

  static constexpr auto kJson = json::Record(
      "UnattendedVendorCapability", json::Member("vendor", &UnattendedVendorCapability::vendor),
      json::Member("cli_version", &UnattendedVendorCapability::cli_version),
      json::Member("launcher_policy_version", &UnattendedVendorCapability::launcher_policy_version),
      json::Member("borrowed_review_supported", &UnattendedVendorCapability::borrowed_review_supported),
      json::Member("borrowed_review_containment", &UnattendedVendorCapability::borrowed_review_containment),
      json::Member("supports_reviewer_model_resolution",
                   &UnattendedVendorCapability::supports_reviewer_model_resolution),
      json::Member("reviewer_model_policy_version", &UnattendedVendorCapability::reviewer_model_policy_version),
      json::Member("supports_launch_posture", &UnattendedVendorCapability::supports_launch_posture),
      json::Member("supports_approvals_reviewer", &UnattendedVendorCapability::supports_approvals_reviewer),
      json::Member("interactive_transport", &UnattendedVendorCapability::interactive_transport));
};

}  // namespace drav
