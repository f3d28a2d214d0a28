// Arbitrary text as an evidence reference and as an evidence event entry, as
// a server sends them: parsing never crashes, a parsed reference keeps its
// invariants and renders back to the very text, and the deferred bodies of
// any JSON value stay within the listed calls plus the bound on unlisted ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_ref_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::EvidenceRef;
  using drav::EvidenceRefKind;
  using drav::EvidenceRefText;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<EvidenceRef> ref = EvidenceRefText::TryParse(text)) {
    if (ref->source.empty() || !EvidenceRefText::TryDecodeSource(ref->source)) std::abort();
    if (ref->first < 0 || ref->second < 0) std::abort();
    if (ref->kind == EvidenceRefKind::kRevision && ref->first != ref->second) std::abort();
    if (ref->kind == EvidenceRefKind::kRange && ref->first > ref->second) std::abort();
    if (ref->kind == EvidenceRefKind::kTurn && ref->second > 2147483647) std::abort();
    if (EvidenceRefText::ToString(*ref) != text) std::abort();
  }

  if (drav::Result<drav::json::JsonElement> entry = drav::json::ParseElement(text)) {
    const auto bodies = drav::EvidenceCanonicalContent::Deferred(*entry);
    // Each listed call adds at most one body; the unlisted ones are bounded.
    if (bodies.size() > size + static_cast<size_t>(drav::EvidenceCanonicalContent::kMaxUnlistedCalls)) std::abort();
    for (const drav::EvidenceBodyRef& body : bodies) {
      const std::string key = drav::EvidenceCanonicalContent::BodyKey(body.ref, body.field, body.ordinal);
      if (!key.starts_with(body.ref + "|")) std::abort();
    }
    if (drav::EvidenceCanonicalContent::Deferred(*entry) != bodies) std::abort();
  }
  return 0;
}
