/*
 * Composes the names of one launch from random GUIDs. ForLaunch draws three and hands them to
 * FromGuids, which checks them before it builds any name. The result channel's name and the
 * unmatchable one are fixed at that point, while allowlist names are composed on demand from the
 * stored suffix, so the servers of one launch share it.
 */
#include "daemon/acp/launch_identity.h"

#include "core/fs/secure_random.h"

namespace drav {

std::string LaunchSuffixText(const json::Guid& guid) {
  std::string text;
  for (const char c : guid.ToString()) {
    if (c != '-') text += c;
  }
  return text;
}

// A refused draw is thrown away whole and three new identifiers are drawn, so the caller has no
// error to handle.
LaunchIdentity LaunchIdentity::ForLaunch(bool suffixed) {
  for (;;) {
    const json::Guid result_suffix = RandomGuid();
    const json::Guid deny_suffix = RandomGuid();
    const json::Guid allowlist_suffix = RandomGuid();
    auto identity = FromGuids(result_suffix, deny_suffix, allowlist_suffix, suffixed);
    if (identity) return *identity;
  }
}

Result<LaunchIdentity> LaunchIdentity::FromGuids(const json::Guid& result_suffix, const json::Guid& deny_suffix,
                                                 const json::Guid& allowlist_suffix, bool suffixed) {
  const json::Guid zero;
  // The check does not depend on `suffixed`: the deny name carries its suffix in either case, and
  // the allowlist suffix can be read by others.
  if (result_suffix == zero || deny_suffix == zero || allowlist_suffix == zero || result_suffix == deny_suffix ||
      result_suffix == allowlist_suffix || deny_suffix == allowlist_suffix) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "Refusing to build a launch identity: a generated name would be predictable or reused. A "
                       "vendor's MCP allowlist is an exact-name gate, so any of these names being guessable lets the "
                       "repository being worked in impersonate an injected review server.");
  }
  LaunchIdentity identity;
  identity.result_channel_canonical_id_ = std::string(kResultChannelCanonicalId);
  identity.result_channel_wire_name_ = suffixed ? std::string(kResultChannelCanonicalId) + "-" + LaunchSuffixText(result_suffix)
                                                : std::string(kResultChannelCanonicalId);
  identity.unmatchable_mcp_name_ = "drav-deny-" + LaunchSuffixText(deny_suffix);
  identity.suffixed_ = suffixed;
  // Kept for an unsuffixed launch too, since CopilotMcpConfigPath names its file after it.
  identity.allowlist_suffix_ = allowlist_suffix;
  return identity;
}

// Repeated calls with one name give the same text within a launch. KiroReviewerTrustList::ToolsFor
// relies on that to recognise a server that AcpReviewFlowMcp::WireName named earlier.
std::string LaunchIdentity::AllowlistWireName(std::string_view name) const {
  if (!suffixed_) return std::string(name);
  return std::string(name) + "-" + LaunchSuffixText(allowlist_suffix_);
}

std::string LaunchIdentity::ToString() const {
  return "LaunchIdentity { ResultChannelCanonicalId = " + result_channel_canonical_id_ +
         ", ResultChannelWireName = " + result_channel_wire_name_ + ", UnmatchableMcpName = " + unmatchable_mcp_name_ +
         " }";
}

}  // namespace drav
