#include "core/contracts/handoff_records.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(HandoffLaunchStart)
DRAV_JSON_INSTANTIATE(HandoffLaunch)
DRAV_JSON_INSTANTIATE(ResumeInPlaceLaunch)

namespace drav {
namespace {

template <class E>
std::string_view HandoffMemberName(E value) {
  for (const auto& member : JsonEnum(E{}).members) {
    if (member.value == value) return member.name;
  }
  return {};
}

// A member name in its exact case, or the decimal value of a defined member.
template <class E>
std::optional<E> ParseHandoffMember(std::string_view text) {
  constexpr auto kInfo = JsonEnum(E{});
  for (const auto& member : kInfo.members) {
    if (member.name == text) return member.value;
  }
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  for (const auto& member : kInfo.members) {
    if (static_cast<int>(member.value) == number) return member.value;
  }
  return std::nullopt;
}

bool IsFullHandoffCommitId(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

HandoffLaunchStart HandoffLaunchStart::From(const HandoffStart& start) {
  HandoffLaunchStart wire;
  wire.start_sha = start.sha;
  wire.checkout = std::string(HandoffMemberName(start.checkout));
  wire.branch = start.branch;
  wire.local_branch_sha = start.local_branch_sha;
  wire.source = std::string(HandoffMemberName(start.source));
  wire.detach_reason = std::string(HandoffMemberName(start.detach_reason));
  return wire;
}

std::optional<HandoffStart> HandoffLaunchStart::ToStart() const {
  const std::optional<HandoffSource> parsed_source = ParseHandoffMember<HandoffSource>(source);
  if (!parsed_source) return std::nullopt;
  const std::optional<HandoffCheckout> parsed_checkout = ParseHandoffMember<HandoffCheckout>(checkout);
  if (!parsed_checkout) return std::nullopt;
  const std::optional<HandoffDetachReason> parsed_reason = ParseHandoffMember<HandoffDetachReason>(detach_reason);
  if (!parsed_reason) return std::nullopt;
  if (!IsFullHandoffCommitId(start_sha)) return std::nullopt;
  if (local_branch_sha && !IsFullHandoffCommitId(*local_branch_sha)) return std::nullopt;
  return HandoffStart{*parsed_source, *parsed_checkout, start_sha, branch, *parsed_reason, local_branch_sha};
}

}  // namespace drav
