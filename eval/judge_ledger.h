#pragma once

// A judge ledger loaded back: its records, and the indexes built once from
// them that say what the judge was shown, consulted and refused, and which
// evidence reference each cite handle stands for. Read-only once built, so
// it may be queried from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/evidence_ref_text.h"
#include "eval/judge_ledger_records.h"

namespace drav {

class JudgeLedger {
 public:
  // A range reference spanning this many revisions or more is never shown.
  static constexpr int64_t kMaxShownRangeSpan = 100'000;

  // `footer` already extended by the calls that followed it.
  JudgeLedger(std::optional<JudgeLedgerHeader> header, std::vector<JudgeLedgerPage> pages,
              std::vector<JudgeLedgerCall> calls, std::optional<JudgeLedgerFooter> footer);
  // The cite map views the pages' own texts, which a move keeps in place.
  JudgeLedger(JudgeLedger&&) = default;
  JudgeLedger& operator=(JudgeLedger&&) = default;
  JudgeLedger(const JudgeLedger&) = delete;
  JudgeLedger& operator=(const JudgeLedger&) = delete;

  const std::optional<JudgeLedgerHeader>& header() const { return header_; }
  const std::vector<JudgeLedgerPage>& pages() const { return pages_; }
  const std::vector<JudgeLedgerCall>& calls() const { return calls_; }
  const std::optional<JudgeLedgerFooter>& footer() const { return footer_; }

  const std::set<std::string>& sources_consulted() const { return sources_consulted_; }
  const std::set<std::string>& continued_pages() const { return continued_pages_; }
  const std::set<std::string>& sources_refused() const { return sources_refused_; }
  const std::set<std::pair<std::optional<std::string>, int32_t>>& turns_shown() const { return turns_shown_; }

  // The footer's count; without a footer, the calls that were carried out.
  int32_t ToolCalls() const;
  // Whether the judge was shown what `ref` names; with `for_citation`, a
  // revision a page only lets the judge cite counts as well.
  bool IsShown(const EvidenceRef& ref, bool for_citation) const;
  // Whether every revision `from` to `to` of `source` was shown (a range
  // with `from` past `to` is).
  bool ShowsAll(const std::string& source, int64_t from, int64_t to) const;
  // How many distinct revisions of `source` were shown, at most INT64_MAX.
  int64_t ShownRevisionCount(const std::string& source) const;
  // The reference text a row handle, or a shown reference, stands for.
  std::optional<std::string> TryExpand(std::string_view handle) const;

  // The revisions of one source, as disjoint runs: first revision to last.
  using RevisionRuns = std::map<int64_t, int64_t>;
  using RevisionsBySource = std::map<std::optional<std::string>, RevisionRuns>;

 private:
  std::optional<JudgeLedgerHeader> header_;
  std::vector<JudgeLedgerPage> pages_;
  std::vector<JudgeLedgerCall> calls_;
  std::optional<JudgeLedgerFooter> footer_;

  // Every page's row handles with the reference each stands for (a later
  // page's wins), views of the pages' own texts; found through an
  // open-addressed table of indexes into them, so that tens of thousands of
  // rows cost two allocations rather than a node each.
  std::vector<std::pair<std::string_view, std::string_view>> cites_;
  // Index into cites_ plus one (0 when free), tagged with the high half of
  // the handle's hash.
  std::vector<uint64_t> cite_slots_;
  RevisionsBySource revisions_shown_;
  RevisionsBySource citable_revisions_;
  std::set<std::pair<std::optional<std::string>, int32_t>> turns_shown_;
  std::set<std::string> sources_consulted_;
  std::set<std::string> continued_pages_;
  std::set<std::string> sources_refused_;
};

}  // namespace drav
