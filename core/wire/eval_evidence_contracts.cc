// Instantiates the codec for the evidence route's records, and prints the
// ones that carry a scope token without it.

#include <string>

#include "core/json/codec.h"
#include "core/wire/eval_evidence_records.h"

namespace drav {
namespace {

// The printed form of the token: never its text, "***" for any token.
constexpr const char* kHiddenToken = "***";

// A null and an empty text print alike.
std::string OptionalText(const std::optional<std::string>& text) { return text.value_or(""); }

// Keeps three states apart: null prints as nothing, so a manifest that says nothing about a hold
// differs from one whose hold was declined, which prints "False".
std::string OptionalFlag(const std::optional<bool>& flag) {
  if (!flag) return "";
  return *flag ? "True" : "False";
}

}  // namespace

// Streams and fmt print the manifest through this text, so a field added to the record stays out
// of it until it is added here. Lists show only their size: two sources print as "Sources = [2]".
// The issue and expiry times are left out.
std::string EvidenceScopeManifestDto::ToString() const {
  std::string text = "EvidenceScopeManifestDto { ScopeVersion = " + scope_version;
  text += ", RootSessionId = " + root_session_id;
  // The std::string is needed because both operands would otherwise be character pointers, which
  // can't be added.
  text += std::string(", Complete = ") + (complete ? "True" : "False");
  text += ", IncompleteReasons = [" + std::to_string(incomplete_reasons.size()) + "]";
  text += ", Sources = [" + std::to_string(sources.size()) + "]";
  text += ", NextCursor = " + OptionalText(next_cursor);
  text += std::string(", Token = ") + kHiddenToken;
  text += ", Held = " + OptionalFlag(held);
  text += " }";
  return text;
}

std::string EvidenceScopeHoldRequestDto::ToString() const {
  return std::string("EvidenceScopeHoldRequestDto { Token = ") + kHiddenToken + " }";
}

// Only the number of references is printed: three give "EvidenceCitationsRequestDto { Token = ***,
// Refs = [3] }".
std::string EvidenceCitationsRequestDto::ToString() const {
  return std::string("EvidenceCitationsRequestDto { Token = ") + kHiddenToken + ", Refs = [" +
         std::to_string(refs.size()) + "] }";
}

}  // namespace drav

// The list names each record of the header that declares a kJson, including those nested in
// others, such as EvidenceSourceDto in the manifest. A record added there needs its line here as
// well.
DRAV_JSON_INSTANTIATE(EvalEvidenceAdvertisementDto)
DRAV_JSON_INSTANTIATE(EvidenceSourceDto)
DRAV_JSON_INSTANTIATE(EvidenceScopeManifestDto)
DRAV_JSON_INSTANTIATE(EvidenceScopeHoldCreateRequestDto)
DRAV_JSON_INSTANTIATE(EvidenceScopeHoldRequestDto)
DRAV_JSON_INSTANTIATE(EvidenceScopeErrorDto)
DRAV_JSON_INSTANTIATE(EvidenceBodyDescriptorDto)
DRAV_JSON_INSTANTIATE(EvidenceTurnEntryDto)
DRAV_JSON_INSTANTIATE(EvidenceTurnPageDto)
DRAV_JSON_INSTANTIATE(EvidenceCallEntryDto)
DRAV_JSON_INSTANTIATE(EvidenceEventEntryDto)
DRAV_JSON_INSTANTIATE(EvidenceEventPageDto)
DRAV_JSON_INSTANTIATE(EvidenceBodyChunkDto)
DRAV_JSON_INSTANTIATE(EvidenceReadErrorDto)
DRAV_JSON_INSTANTIATE(EvidenceCitationsRequestDto)
DRAV_JSON_INSTANTIATE(EvidenceCitationEntryDto)
DRAV_JSON_INSTANTIATE(EvidenceCitationsResponseDto)
