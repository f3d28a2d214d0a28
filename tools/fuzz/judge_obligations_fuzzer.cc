// Arbitrary text as the "obligations" member of a judge's verdict: parsing
// never crashes and keeps every limit, and reconciling what it parsed (each
// handle certified as a reference of its own or of a shared one) always
// yields obligations the assessment accepts: unique ids derived from the
// anchor and title, at most four sorted citations that never repeat the
// anchor, and a citation behind every decisive status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode_space.h"
#include "eval/eval_obligations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::EvalObligationContract;
  using drav::EvalObligationRules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<drav::EvalReportedObligation>> parsed = EvalObligationContract::TryParse(text);
  if (!parsed) return 0;
  if (parsed->size() > EvalObligationContract::kMaxEntries) std::abort();
  EvalObligationRules::CertifiedHandles certified;
  for (const drav::EvalReportedObligation& entry : *parsed) {
    if (drav::IsBlankText(entry.title) || entry.title.size() > EvalObligationContract::kMaxTextBytes) std::abort();
    if (entry.note && entry.note->size() > EvalObligationContract::kMaxTextBytes) std::abort();
    if (!EvalObligationContract::IsOrigin(entry.origin) || !EvalObligationContract::IsStatus(entry.status))
      std::abort();
    if (entry.anchor.empty() || entry.anchor.size() > EvalObligationContract::kMaxHandleBytes) std::abort();
    if (entry.citations.size() > EvalObligationContract::kMaxCitations) std::abort();
    std::vector<std::string> handles = entry.citations;
    handles.push_back(entry.anchor);
    for (const std::string& handle : handles) {
      if (handle.empty() || handle.size() > EvalObligationContract::kMaxHandleBytes) std::abort();
      // Handles of one first byte share a reference, so merges happen.
      certified[handle] = {.ref = "S@" + std::to_string(static_cast<unsigned char>(handle[0]) % 7), .digest = "d"};
    }
  }
  const drav::EvalQuestionAssessment settled =
      EvalObligationRules::Reconcile({.outcome = "assessed", .score = 1}, parsed, certified, true);
  if (!settled.obligations) return 0;
  std::set<std::string> ids;
  bool decisive = false;
  for (const drav::EvalObligationResult& result : *settled.obligations) {
    if (!ids.insert(result.id).second || result.id.size() != 19) std::abort();
    if (!result.anchor || result.id != EvalObligationRules::DeriveId(result.anchor->ref, result.title)) std::abort();
    if (result.title.empty() || result.title.size() > EvalObligationContract::kMaxTextBytes) std::abort();
    if (result.citations->size() > EvalObligationContract::kMaxCitations) std::abort();
    for (size_t i = 0; i < result.citations->size(); ++i) {
      if ((*result.citations)[i].ref == result.anchor->ref) std::abort();
      if (i > 0 && !((*result.citations)[i - 1].ref < (*result.citations)[i].ref)) std::abort();
    }
    if (EvalObligationRules::IsDecisive(result.status)) {
      decisive = true;
      if (result.citations->empty()) std::abort();
    }
  }
  if (!decisive && (settled.outcome != "insufficient_evidence" || settled.score)) std::abort();
  return 0;
}
