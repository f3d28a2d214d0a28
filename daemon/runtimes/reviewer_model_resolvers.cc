/*
 * Settles what a requested model id means for one vendor: the form check comes first, then the
 * vendor's own resolver, then the others. The other resolvers only help to explain why the
 * vendor's own did not accept, and never accept on its behalf. No state is kept between calls.
 */
#include "daemon/runtimes/reviewer_model_resolvers.h"

#include <algorithm>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"

namespace drav {

bool ReviewerModelSyntax::IsWellFormed(std::string_view id) {
  const std::string_view trimmed = TrimWhiteSpace(id);
  // The length counts UTF-16 units, so a code point above U+FFFF counts twice: 100 of them pass,
  // 101 make 202 and fail.
  if (trimmed.empty() || Utf16Length(trimmed) > 200) return false;
  for (const char32_t cp : json::ToCodePoints(trimmed)) {
    // White space and the C0 and C1 controls, DEL among them.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || IsWhiteSpaceCodePoint(cp)) return false;
  }
  return true;
}

bool ReviewerModelResolvers::IsAnchoredAccept(const ReviewerModelResolution& resolution) {
  return resolution.disposition == "accept" && resolution.equivalence_key.has_value();
}

ReviewerModelResolution ReviewerModelResolvers::Resolve(std::string_view vendor, std::string_view requested_model,
                                                        const ReviewerModelResolverList& resolvers) {
  if (!ReviewerModelSyntax::IsWellFormed(requested_model)) {
    return ReviewerModelResolution{.disposition = "invalid", .diagnostic_code = "malformed_model_id"};
  }
  ReviewerModelResolverList ordered;
  for (const auto& resolver : resolvers) {
    if (resolver) ordered.push_back(resolver);
  }
  // Sorting a copy makes the vendor named in a mismatch independent of the caller's order. Null
  // handles have to be gone by now, as the comparison dereferences both sides.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a->VendorId() < b->VendorId(); });
  const auto own = std::find_if(ordered.begin(), ordered.end(),
                                [&](const auto& resolver) { return resolver->VendorId() == vendor; });
  if (own == ordered.end()) return ReviewerModelResolution{.disposition = "unavailable"};
  ReviewerModelResolution answer = (*own)->Resolve(requested_model);
  // An accept without an equivalence key falls through like an unavailable answer, and its fields
  // are dropped.
  if (answer.disposition == "invalid" || IsAnchoredAccept(answer)) return answer;
  for (auto other = ordered.begin(); other != ordered.end(); ++other) {
    if (other == own) continue;
    if (IsAnchoredAccept((*other)->Resolve(requested_model))) {
      return ReviewerModelResolution{.disposition = "vendor_mismatch",
                                     .diagnostic_code = std::string((*other)->VendorId())};
    }
  }
  return ReviewerModelResolution{.disposition = "unavailable"};
}

}  // namespace drav
