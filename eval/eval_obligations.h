#pragma once

// The obligations a session owed, as the judge of the run's reporting
// question reports them: what the declared plan, the user's requests and
// any change of scope asked for, each with a status, anchored at the one
// place in the evidence that states it and supported by citations. The
// judge names evidence by cite handles; only obligations whose anchor was
// certified survive reconciliation.
//
// The judge's answer is untrusted: the obligations member is read strictly
// from its text as written (sizes count escapes as written, a repeated
// member name is refused), and any departure drops the whole member.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

class EvalStrategiesMirror {
 public:
  struct Question {
    std::string_view id;
    std::optional<std::string_view> strategy;
    bool reports_obligations = false;
  };
  // The catalog's questions among `question_ids`, in catalog order, under
  // the rule below.
  static std::optional<std::string> ReportingQuestion(const EvalCatalogDto& catalog,
                                                      const std::vector<std::string>& question_ids);
  // The first "completion" question that reports obligations, else the
  // first "completion" question, else none.
  static std::optional<std::string> ReportingQuestion(std::span<const Question> questions);
};

// One obligation as the judge reported it, still in cite handles.
struct EvalReportedObligation {
  std::string title;  // as written; never blank
  std::string origin;
  std::string status;
  std::string anchor;                  // a cite handle
  std::vector<std::string> citations;  // cite handles, at most 4
  std::optional<std::string> note;

  bool operator==(const EvalReportedObligation&) const = default;
};

class EvalObligationContract {
 public:
  static constexpr size_t kMaxEntries = 50;
  static constexpr size_t kMaxTextBytes = 256;
  static constexpr size_t kMaxHandleBytes = 16;
  static constexpr size_t kMaxCitations = 4;

  static bool IsOrigin(std::string_view word);  // "plan", "request", "scope_change"
  static bool IsStatus(std::string_view word);  // "verified", "claimed", "not_done", "dropped", "unverified"

  // The compact JSON Schema of the verdict's "obligations" member, with the
  // description the judge reads.
  static const std::string& Schema();
  // The description inside the schema, before its JSON escaping.
  static std::string_view Description();

  // The entries of the obligations member, given as the judge's text has
  // it; none on any departure from the contract (no partial list).
  static std::optional<std::vector<EvalReportedObligation>> TryParse(std::string_view member_text);
  // One entry's text; none when it breaks the contract.
  static std::optional<EvalReportedObligation> ParseEntry(std::string_view entry_text);
  // The bytes of a JSON string as written, without its quotation marks.
  static size_t EncodedBytes(std::string_view string_text) {
    return string_text.size() < 2 ? 0 : string_text.size() - 2;
  }
};

class EvalObligationRules {
 public:
  // A cite handle to its certified citation.
  using CertifiedHandles = std::map<std::string, EvalEvidenceCitation, std::less<>>;

  struct Anchored {
    EvalReportedObligation entry;
    EvalEvidenceCitation anchor;
    std::string title;  // normalised

    bool operator==(const Anchored&) const = default;
  };

  // "verified", "claimed", "not_done" and "dropped".
  static bool IsDecisive(std::optional<std::string_view> status);
  // Without white space at either end, each inner run of it one space.
  static std::string Normalize(std::string_view title);
  // "ob:" and the first 8 bytes, in hexadecimal, of the SHA-256 of the
  // anchor's reference, a line feed and the normalised title.
  static std::string DeriveId(std::string_view anchor_ref, std::string_view title);
  // The handle's certified citation; none without a digest.
  static std::optional<EvalEvidenceCitation> Certify(const CertifiedHandles& certified, std::string_view handle);
  // A copy of `assessment` with its obligations settled from `reported`.
  static EvalQuestionAssessment Reconcile(const EvalQuestionAssessment& assessment,
                                          const std::optional<std::vector<EvalReportedObligation>>& reported,
                                          const CertifiedHandles& certified, bool reporting_question);
};

}  // namespace drav
