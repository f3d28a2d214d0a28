/*
 * Finds which parts of an evidence entry are referred to by a descriptor instead of being inline,
 * and lists them as body references. The entry's kind selects the members to look at, and an
 * inline value suppresses the reference to its deferred body. Malformed descriptors are passed
 * over silently, so the list holds just the bodies that can be named. BodyKey turns such a
 * reference into one text key.
 */
#include "core/eval/evidence_canonical_content.h"

#include <algorithm>


namespace drav {
namespace {

// A member's raw JSON text says its kind by its first character.
bool IsInlineStringMember(const std::optional<std::string_view>& raw) { return raw && !raw->empty() && raw->front() == '"'; }
// The comparison is on raw JSON, where a string keeps its quotes, so the string "null" isn't
// mistaken for the literal.
bool IsMissingOrNullMember(const std::optional<std::string_view>& raw) { return !raw || *raw == "null"; }

std::optional<EvidenceBodyRef> BodyDescriptorIn(const json::MemberViews& element, std::string_view name) {
  if (!element.IsObject()) return std::nullopt;
  const json::MemberViews descriptor = element.Object(name);
  if (!descriptor.IsObject()) return std::nullopt;
  // Both "ref" and "field" are needed to name a body; the ordinal may be absent.
  std::optional<std::string> ref = descriptor.String("ref");
  if (!ref) return std::nullopt;
  std::optional<std::string> field = descriptor.String("field");
  if (!field) return std::nullopt;
  std::optional<int32_t> ordinal;
  if (std::optional<int64_t> number = descriptor.Int64("ordinal")) {
    // Keeps the low 32 bits of a larger number: 4294967297 becomes 1.
    ordinal = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*number)));
  }
  return EvidenceBodyRef{std::move(*ref), std::move(*field), ordinal};
}

void AddDescribedBody(std::vector<EvidenceBodyRef>& out, const json::MemberViews& element, std::string_view name) {
  if (std::optional<EvidenceBodyRef> body = BodyDescriptorIn(element, name)) out.push_back(std::move(*body));
}

void AddDeferredTextBody(std::vector<EvidenceBodyRef>& out, const json::MemberViews& entry) {
  if (IsInlineStringMember(entry.Find("text"))) return;
  AddDescribedBody(out, entry, "text_body");
}

void AddCallBodies(std::vector<EvidenceBodyRef>& out, const json::MemberViews& entry, const std::string& ref) {
  int64_t counter = 0;
  if (std::optional<std::vector<json::MemberViews>> calls = entry.Elements("calls")) {
    for (const json::MemberViews& call : *calls) {
      // Counted before the inline check, because a call with inline arguments takes up a position
      // too.
      ++counter;
      if (call.IsObject() && !IsMissingOrNullMember(call.Find("arguments"))) continue;
      AddDescribedBody(out, call, "arguments_body");
    }
  }
  const int64_t total = entry.Int64("calls_total").value_or(0);
  // Calls beyond the listed ones are referenced by position, starting after the last listed: with
  // 3 listed and "calls_total" 5, ordinals 3 and 4 are added. The cap bounds the list however
  // large the stated total is, and a total below the listed count adds nothing.
  const int64_t limit = std::min(total, counter + EvidenceCanonicalContent::kMaxUnlistedCalls);
  for (; counter < limit; ++counter) {
    out.push_back(EvidenceBodyRef{ref, "call", static_cast<int32_t>(counter)});
  }
}

}  // namespace

std::optional<EvidenceBodyRef> EvidenceCanonicalContent::Descriptor(const json::JsonElement& element,
                                                                    std::string_view name) {
  return BodyDescriptorIn(json::MemberViews(element), name);
}

std::vector<EvidenceBodyRef> EvidenceCanonicalContent::Deferred(const json::JsonElement& entry) {
  return Deferred(json::MemberViews(entry));
}

std::vector<EvidenceBodyRef> EvidenceCanonicalContent::Deferred(const json::MemberViews& views) {
  std::vector<EvidenceBodyRef> out;
  if (!views.IsObject()) return out;
  const std::string ref = views.String("ref").value_or("");
  const std::optional<std::string> kind = views.String("kind");
  if (kind == "user_message" || kind == "assistant_text" || kind == "assistant_thinking") {
    AddDeferredTextBody(out, views);
  } else if (kind == "tool_call") {
    AddCallBodies(out, views, ref);
  } else if (kind == "tool_result") {
    if (!IsInlineStringMember(views.Find("output"))) AddDescribedBody(out, views, "output_body");
  } else if (kind == "plan_entry") {
    // A plan entry can yield two bodies, the payload first and then the text.
    if (IsMissingOrNullMember(views.Find("plan_content"))) AddDescribedBody(out, views, "payload_body");
    AddDeferredTextBody(out, views);
  } else {
    // An unknown or missing kind is still searched for a payload descriptor.
    AddDescribedBody(out, views, "payload_body");
  }
  return out;
}

std::string EvidenceCanonicalContent::BodyKey(std::string_view ref, std::string_view field,
                                              std::optional<int32_t> ordinal) {
  // "arguments" and "call" name the same body, so both are written as "call": ref "r1", field
  // "arguments" and no ordinal give "r1|call|0", the same key as ordinal 0.
  const std::string_view written = field == "arguments" || field == "call" ? std::string_view("call") : field;
  std::string key;
  // 13 is two separators and the 11 characters of the longest 32-bit integer, "-2147483648".
  key.reserve(ref.size() + written.size() + 13);
  key.append(ref).append("|").append(written).append("|").append(std::to_string(ordinal.value_or(0)));
  return key;
}

}  // namespace drav
