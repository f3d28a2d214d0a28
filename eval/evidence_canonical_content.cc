/*
 * Lists the bodies an event entry refers to but does not carry inline, working on views of the
 * page's raw JSON text. The entry's kind picks the rule: each rule checks whether the inline
 * member is present and, if not, reads the matching descriptor into a reference. Tool calls add
 * references made up from ordinals for the calls the page counts but does not list. Members that
 * are missing or of the wrong kind add nothing, so there is no error path. BodyKey gives such
 * references one spelling for counting.
 */
#include "eval/evidence_canonical_content.h"

#include <algorithm>
#include <array>

namespace drav {
namespace {

// A member's raw JSON text says its kind by its first character.
bool IsInlineStringMember(const std::optional<std::string_view>& raw) { return raw && !raw->empty() && raw->front() == '"'; }
bool IsMissingOrNullMember(const std::optional<std::string_view>& raw) { return !raw || *raw == "null"; }

// The text of a member's string value, a view of the page's text when it
// holds no escape (else unescaped into `scratch`); none for another kind.
std::optional<std::string_view> StringTextOf(const std::optional<std::string_view>& raw, std::string& scratch) {
  if (!IsInlineStringMember(raw)) return std::nullopt;
  // Takes off the two quotes; the check above has made sure that the raw text begins with one.
  const std::string_view content = raw->substr(1, raw->size() - 2);
  if (content.find('\\') == std::string_view::npos) return content;
  scratch = json::MemberViews::StringOfValue(*raw).value_or(std::string());
  return scratch;
}

// The descriptor that the value text `descriptor` holds, its members found
// in one pass with nothing allocated but the strings kept.
std::optional<EvidenceBodyRef> BodyDescriptorOf(std::string_view descriptor) {
  static constexpr std::array<std::string_view, 3> kNames = {"ref", "field", "ordinal"};
  std::array<std::optional<std::string_view>, 3> values;
  // `values` follows the order of `kNames`: 0 is the ref, 1 the field, 2 the ordinal. The first
  // two are required, the ordinal is not.
  if (!json::MemberViews::FindMembersOfValue(descriptor, kNames, values)) return std::nullopt;
  std::optional<std::string> ref = values[0] ? json::MemberViews::StringOfValue(*values[0]) : std::nullopt;
  if (!ref) return std::nullopt;
  std::optional<std::string> field = values[1] ? json::MemberViews::StringOfValue(*values[1]) : std::nullopt;
  if (!field) return std::nullopt;
  std::optional<int32_t> ordinal;
  if (const std::optional<int64_t> number = values[2] ? json::MemberViews::Int64OfValue(*values[2]) : std::nullopt) {
    // Going through unsigned types keeps the low 32 bits: 4294967301, which is 2^32 + 5, becomes
    // 5.
    ordinal = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*number)));
  }
  return EvidenceBodyRef{std::move(*ref), std::move(*field), ordinal};
}

std::optional<EvidenceBodyRef> BodyDescriptorIn(const json::MemberViews& element, std::string_view name) {
  if (!element.IsObject()) return std::nullopt;
  const std::optional<std::string_view> descriptor = element.Find(name);
  return descriptor ? BodyDescriptorOf(*descriptor) : std::nullopt;
}

void AddDescribedBody(std::vector<EvidenceBodyRef>& out, const json::MemberViews& element, std::string_view name) {
  if (std::optional<EvidenceBodyRef> body = BodyDescriptorIn(element, name)) out.push_back(std::move(*body));
}

void AddDeferredTextBody(std::vector<EvidenceBodyRef>& out, const json::MemberViews& entry) {
  // An empty string is still inline text and defers nothing; null, a missing member or another
  // kind lets the descriptor count.
  if (IsInlineStringMember(entry.Find("text"))) return;
  AddDescribedBody(out, entry, "text_body");
}

void AddCallBodies(std::vector<EvidenceBodyRef>& out, const json::MemberViews& entry) {
  int64_t counter = 0;
  const std::optional<std::string_view> calls = entry.Find("calls");
  if (std::optional<std::vector<std::string_view>> items =
          calls ? json::MemberViews::ItemsOfValue(*calls) : std::nullopt) {
    // Each call's two members found in one pass over it; a call that is no
    // object names no body.
    static constexpr std::array<std::string_view, 2> kNames = {"arguments", "arguments_body"};
    std::array<std::optional<std::string_view>, 2> values;
    for (std::string_view call : *items) {
      // Counted before any check, so a call that is skipped still takes up its ordinal and the
      // unlisted calls start at the right number.
      ++counter;
      if (!json::MemberViews::FindMembersOfValue(call, kNames, values)) continue;
      // Inline arguments may be of any JSON kind, so anything but null counts as present here,
      // unlike text and output, which must be strings.
      if (!IsMissingOrNullMember(values[0]) || !values[1]) continue;
      if (std::optional<EvidenceBodyRef> body = BodyDescriptorOf(*values[1])) out.push_back(std::move(*body));
    }
  }
  const int64_t total = entry.Int64("calls_total").value_or(0);
  // With 3 calls listed and a total of 10, ordinals 3 to 9 are added; a total of 2000000000 stops
  // at 3 + 65536. A total that is missing, negative or no larger than the listed count adds none.
  const int64_t limit = std::min(total, counter + EvidenceCanonicalContent::kMaxUnlistedCalls);
  if (counter >= limit) return;
  const std::string ref = entry.String("ref").value_or("");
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
  // Must live as long as `kind`, which may be a view into it when the kind was written with
  // escapes.
  std::string scratch;
  const std::optional<std::string_view> kind = StringTextOf(views.Find("kind"), scratch);
  if (kind == "user_message" || kind == "assistant_text" || kind == "assistant_thinking") {
    AddDeferredTextBody(out, views);
  } else if (kind == "tool_call") {
    AddCallBodies(out, views);
  } else if (kind == "tool_result") {
    if (!IsInlineStringMember(views.Find("output"))) AddDescribedBody(out, views, "output_body");
  } else if (kind == "plan_entry") {
    // One plan entry can defer two bodies, the payload first and then the text.
    if (IsMissingOrNullMember(views.Find("plan_content"))) AddDescribedBody(out, views, "payload_body");
    AddDeferredTextBody(out, views);
  } else {
    // Any other kind, and an entry whose kind is missing or no string, can only defer a payload.
    AddDescribedBody(out, views, "payload_body");
  }
  return out;
}

std::string EvidenceCanonicalContent::BodyKey(std::string_view ref, std::string_view field,
                                              std::optional<int32_t> ordinal) {
  // ("r", "arguments", 2) and ("r", "call", 2) both give "r|call|2". No ordinal and ordinal 0
  // share a key too.
  const std::string_view written = field == "arguments" || field == "call" ? std::string_view("call") : field;
  std::string key;
  // The 13 covers the two separators and the longest 32-bit number, "-2147483648", with its 11
  // characters.
  key.reserve(ref.size() + written.size() + 13);
  key.append(ref).append("|").append(written).append("|").append(std::to_string(ordinal.value_or(0)));
  return key;
}

}  // namespace drav
