#pragma once

// Which bodies of an evidence page's event entry were left on the server
// (the deferred bodies, read later from "evidence-body"), how one body
// descriptor is read, and the key under which a body is counted. The rules
// work on the entry as a generic JSON element, so an entry that does not
// match the record exactly still yields what it can; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/element_access.h"
#include "core/json/values.h"

namespace drav {

// One body of an event: what "evidence-body" takes as `ref`, `field` and
// `ordinal`.
struct EvidenceBodyRef {
  std::string ref;
  std::string field;
  std::optional<int32_t> ordinal;  // a call's ordinal, for a body of one call

  bool operator==(const EvidenceBodyRef&) const = default;
};

class EvidenceCanonicalContent {
 public:
  // The most calls of one entry that its page did not list and that
  // Deferred names (by ordinal). The wire allows a 32-bit count; a hostile
  // one must not make the list that long.
  static constexpr int64_t kMaxUnlistedCalls = 65'536;

  // The deferred bodies of one event entry, in the order of its kind's rule:
  // an inline text, output, argument or plan content adds nothing, a body
  // descriptor adds its body, and the calls beyond the listed ones are named
  // by the entry's own reference, the field "call" and their ordinals.
  static std::vector<EvidenceBodyRef> Deferred(const json::JsonElement& entry);
  // The same for an entry met as a view within a page (its members found
  // in one pass, nothing copied).
  static std::vector<EvidenceBodyRef> Deferred(const json::MemberViews& entry);
  // The descriptor held in the member `name` of `element`: an object with
  // string members "ref" and "field" and an optional integer "ordinal"
  // (outside 32 bits, its low 32 bits).
  static std::optional<EvidenceBodyRef> Descriptor(const json::JsonElement& element, std::string_view name);
  // "<ref>|<field>|<ordinal>" (0 without one); "arguments" and "call" share
  // the key "call", so reading either body of a call counts as reading it.
  static std::string BodyKey(std::string_view ref, std::string_view field, std::optional<int32_t> ordinal);
};

}  // namespace drav
