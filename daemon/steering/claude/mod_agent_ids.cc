/*
 * Derives and recognises attached agents' ids and reads process ids from process keys, without
 * keeping state. AgentIdOfSession canonicalises first, so that different spellings of one session
 * share an id.
 */
#include "daemon/steering/claude/mod_agent_ids.h"

#include <charconv>
#include <cstdint>

#include "core/base/sha256_hex.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace {
constexpr std::string_view kPrefix = "mod-";
constexpr size_t kDigits = 16;
}  // namespace

// Hashes the text as given, so the caller must pass the canonical form.
std::string ModAgentIds::AgentIdFor(std::string_view canonical_session_id) {
  return std::string(kPrefix) + Sha256Hex(canonical_session_id).substr(0, kDigits);
}

bool ModAgentIds::IsAgentId(std::string_view text) {
  if (text.size() != kPrefix.size() + kDigits || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> ModAgentIds::AgentIdOfSession(std::string_view session_id) {
  std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  if (!canonical) return std::nullopt;
  return AgentIdFor(*canonical);
}

int ModAgentIds::PidOf(std::string_view process_key) {
  const size_t colon = process_key.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  const std::string_view digits = process_key.substr(0, colon);
  // Rejects signs too, which from_chars would accept as a leading minus: "4321:a" gives 4321,
  // "-5:a" gives 0.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int32_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // A number past 32 bits, such as "2147483648:a", ends here as 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

}  // namespace drav
