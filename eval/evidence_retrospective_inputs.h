#pragma once

// The evidence a retrospective judge is given after every question of a
// retrieval run was judged: a short summary of the scope and bounded
// excerpts of what the question judges cited, read again from the server,
// as far as the advertised byte budget allows (the first always). A
// citation that can no longer be read is shown as "[no longer readable]",
// so the retrospective judge does not invent it; a scope that moved (409)
// ends the build with no text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/wire/eval_assessment_records.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"

namespace drav::json {
class MemberViews;
}

namespace drav {

// An excerpt, or the whole trace: its text, and whether the scope was lost
// (with the status that said so, else 0).
struct EvidenceExcerpt {
  std::string text;
  bool scope_lost = false;
  int32_t status = 0;

  bool operator==(const EvidenceExcerpt&) const = default;
};

class EvidenceRetrospectiveInputs {
 public:
  static constexpr std::string_view kUnreadable = "[no longer readable]";
  // UTF-16 units of one excerpt, and the bytes asked of one body.
  static constexpr size_t kExcerptUnits = 1500;

  // Question id to the citations of its reported obligations.
  using ObligationCitations = std::map<std::string, std::vector<EvalEvidenceCitation>, std::less<>>;

  explicit EvidenceRetrospectiveInputs(const EvidenceReadClient& reads) : reads_(reads) {}

  boost::asio::awaitable<Result<EvidenceExcerpt>> BuildTraceAsync(
      const EvidenceScopeState& state, const std::vector<EvalQuestionAssessment>& assessments, int32_t budget_bytes,
      const std::optional<ObligationCitations>& obligation_citations, CancelToken cancel) const;

  static std::string ScopeSummary(const EvidenceScopeState& state,
                                  const std::vector<EvalQuestionAssessment>& assessments);
  // 0 for failing and warning verdicts, 1 for questions not assessed, 2
  // for passes.
  static int32_t Rank(const EvalQuestionAssessment& assessment);
  // The events reference of turn `index` in a turn page; none when there is
  // no such turn or the text is no JSON.
  static std::optional<std::string> EventsRefOf(std::string_view json_text, int64_t index);
  // The top-level "content" string ("" without one); none when the text is
  // no JSON.
  static std::optional<std::string> Content(std::string_view json_text);
  // At most kExcerptUnits UTF-16 units, cut at a code point's boundary.
  static std::string Cut(std::string_view text);

  // An optional excerpt: none when a plan entry's body is gone.
  struct PlanExcerpt {
    std::optional<std::string> text;
    bool scope_lost = false;
  };

  boost::asio::awaitable<Result<EvidenceExcerpt>> ExcerptAsync(const std::string& token, const std::string& ref,
                                                               CancelToken cancel) const;
  boost::asio::awaitable<Result<EvidenceExcerpt>> EventsExcerptAsync(const std::string& token, const std::string& ref,
                                                                     CancelToken cancel) const;
  boost::asio::awaitable<Result<PlanExcerpt>> PlanExcerptAsync(const std::string& token, const json::MemberViews& entry,
                                                               CancelToken cancel) const;

 private:
  const EvidenceReadClient& reads_;
};

}  // namespace drav
