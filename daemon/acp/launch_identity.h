#pragma once

// Names that cannot be guessed for the MCP servers we inject into an agent.
// Several vendors admit MCP servers by an allowlist of exact names, and the
// repository under review may declare servers of its own: with fixed names
// it could declare one of ours and be trusted in its place. Each launch gets
// fresh random suffixes from the system's secure source.

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/values.h"

namespace drav {

class LaunchIdentity {
 public:
  static constexpr std::string_view kResultChannelCanonicalId = "drav-flow-result";
  // Written in a vendor's fixed arguments where each launch puts its own
  // unmatchable server name.
  static constexpr std::string_view kUnmatchableMcpPlaceholder = "__drav_unmatchable_mcp_name__";

  // Three fresh random identifiers: result suffix, deny suffix, allowlist
  // suffix, drawn in that order.
  static LaunchIdentity ForLaunch(bool suffixed);
  // Refuses (reason "invalid_operation") an all-zero identifier or two equal
  // ones: a name that can be guessed or is reused opens the allowlist.
  static Result<LaunchIdentity> FromGuids(const json::Guid& result_suffix, const json::Guid& deny_suffix,
                                          const json::Guid& allowlist_suffix, bool suffixed);

  const std::string& ResultChannelCanonicalId() const { return result_channel_canonical_id_; }
  // "drav-flow-result-<suffix>" when suffixed, else "drav-flow-result".
  const std::string& ResultChannelWireName() const { return result_channel_wire_name_; }
  // "drav-deny-<suffix>", always suffixed: a name no server has.
  const std::string& UnmatchableMcpName() const { return unmatchable_mcp_name_; }
  bool Suffixed() const { return suffixed_; }
  const json::Guid& AllowlistSuffix() const { return allowlist_suffix_; }

  // `name` + "-" + the allowlist suffix when suffixed, else `name`.
  std::string AllowlistWireName(std::string_view name) const;

  // Names the type and its three names; the flag and the suffix are not shown.
  std::string ToString() const;

  bool operator==(const LaunchIdentity&) const = default;

 private:
  LaunchIdentity() = default;

  std::string result_channel_canonical_id_;
  std::string result_channel_wire_name_;
  std::string unmatchable_mcp_name_;
  bool suffixed_ = false;
  json::Guid allowlist_suffix_;
};

// 32 lower-case hexadecimal digits, no hyphens.
std::string LaunchSuffixText(const json::Guid& guid);

}  // namespace drav
