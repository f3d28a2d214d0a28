/*
 * Hands out random tokens for reviewers, finds the grant behind a token, and decides from a tool's
 * name whether a reviewer may call it. Grants are immutable shared records in a map keyed by token
 * hash; publishing a context swaps in a new record, so readers keep the old one intact and can ask
 * IsLive whether it is still current. The tool checks are static and use no grant state.
 */
#include "daemon/permissions/reviewer_grants.h"

#include <utility>

#include "core/base/sha256_hex.h"
#include "core/fs/secure_random.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/permissions/hook_vendor_rules.h"

namespace drav {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

// Makes "drav-review" and "drav_review" compare equal; case is kept.
std::string Underscored(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// "mcp__<server>__<tool>" split at the first "__" after the prefix; false
// without one or with an empty server.
bool SplitMcpName(std::string_view name, std::string_view& server, std::string_view& tool) {
  // "mcp__a__b__c" gives server "a" and tool "b__c"; "mcp__a__" gives an empty tool. Both results
  // are views into `name`, so they must not outlive it, and they are left untouched on false.
  if (!name.starts_with(kMcpPrefix)) return false;
  const std::string_view rest = name.substr(kMcpPrefix.size());
  const size_t cut = rest.find("__");
  if (cut == std::string_view::npos || cut == 0) return false;
  server = rest.substr(0, cut);
  tool = rest.substr(cut + 2);
  return true;
}

bool IsReservedName(std::string_view tool) {
  for (const ReservedResultChannelTool& reserved : DravMcpRegistry::ReservedResultChannelTools()) {
    if (reserved.name == tool) return true;
  }
  return false;
}

}  // namespace

std::string ReviewerGrants::Register(const std::string& own_token, ReviewerGrant grant) {
  std::string token;
  do {
    token = RandomHex(kTokenLength);
  } while (token == own_token || grants_.contains(Sha256Hex(token)));
  grants_[Sha256Hex(token)] = std::make_shared<const ReviewerGrant>(std::move(grant));
  // The count starts at 1 for the bridge's own token and Revoke never lowers it, so the first
  // warning comes with the 1023rd registration.
  if (++prefixes_ % kPrefixWarningStep == 0) logger_.Log(kLogReviewerPrefixHighWater, prefixes_);
  return token;
}

void ReviewerGrants::Revoke(std::string_view url_or_token) {
  // Readers that still hold the grant keep a valid object, but IsLive turns false for them.
  if (std::optional<std::string> token = ExtractToken(url_or_token)) grants_.erase(Sha256Hex(*token));
}

Result<std::optional<ReviewContextGeneration>> ReviewerGrants::Publish(std::string_view url_or_token,
                                                                       ReviewContextGeneration context) {
  const std::optional<std::string> token = ExtractToken(url_or_token);
  if (!token) return Error::Make(ErrorReason::kInvalidOperation, "reviewer_context_token_invalid");
  const auto found = grants_.find(Sha256Hex(*token));
  if (found == grants_.end()) return Error::Make(ErrorReason::kInvalidOperation, "reviewer_context_token_revoked");
  // A new record: a reader holding the old grant keeps a consistent one.
  ReviewerGrant replaced = *found->second;
  // The copy shares the activity, forwarder and refusal ledger pointers with the old record, so
  // recorded refusals carry over to the new context.
  std::optional<ReviewContextGeneration> previous = std::exchange(replaced.review_context, std::move(context));
  found->second = std::make_shared<const ReviewerGrant>(std::move(replaced));
  return previous;
}

std::shared_ptr<const ReviewerGrant> ReviewerGrants::Find(std::string_view token) const {
  // Takes the bare token only; a full capability URL must go through ExtractToken first.
  if (token.size() != kTokenLength) return nullptr;
  const auto found = grants_.find(Sha256Hex(token));
  return found == grants_.end() ? nullptr : found->second;
}

bool ReviewerGrants::IsLive(std::string_view token, const std::shared_ptr<const ReviewerGrant>& grant) const {
  // Compares the record's identity, not its content: a grant fetched before a Publish is no longer
  // live afterwards, even if the new context is equal.
  return grant && Find(token) == grant;
}

std::optional<std::string> ReviewerGrants::ExtractToken(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  // An absolute URL: its path.
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    const size_t path = text.find('/', scheme + 3);
    text = path == std::string_view::npos ? std::string_view() : text.substr(path);
    text = text.substr(0, text.find_first_of("?#"));
  }
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool ReviewerGrants::IsReservedChannelTool(std::string_view tool_name) {
  if (tool_name.empty()) return false;
  if (!tool_name.starts_with(kMcpPrefix)) return IsReservedName(tool_name);
  std::string_view server, tool;
  if (!SplitMcpName(tool_name, server, tool)) return false;
  // For an MCP name both halves must match, so another server's tool with a reserved name does not
  // pass.
  return Underscored(server) == Underscored(DravMcpRegistry::kResultChannelServer) && IsReservedName(tool);
}

bool ReviewerGrants::IsReviewerToolAllowed(std::string_view vendor, std::string_view tool_name,
                                           const std::vector<std::string>& allowlist) {
  // A prefixed name says which server it belongs to, so only that server's allowlist entry can
  // permit it. A malformed name is refused.
  if (tool_name.starts_with(kMcpPrefix)) {
    std::string_view server, tool;
    if (!SplitMcpName(tool_name, server, tool)) return false;
    for (const std::string& allowed : allowlist) {
      // With case: a user's own "Drav_Review" is not ours.
      if (Underscored(allowed) == Underscored(server) && DravMcpRegistry::IsReadOnlyReviewTool(allowed, tool)) {
        return true;
      }
    }
    return false;
  }
  // A bare name carries no server, so it is considered only for vendors whose rules permit that,
  // and a match with any allowlisted server is enough. An unknown vendor or an empty allowlist
  // refuses.
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  if (!rules || !rules->bare_review_tools) return false;
  for (const std::string& allowed : allowlist) {
    if (DravMcpRegistry::IsReadOnlyReviewTool(allowed, tool_name)) return true;
  }
  return false;
}

}  // namespace drav
