#include "eval/judge_ledger.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

constexpr int64_t kLowestRevision = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighestRevision = std::numeric_limits<int64_t>::max();

// Adds from..to to disjoint runs, merging the runs it overlaps or touches,
// so a run of any length costs one entry.
void AddRevisionRun(JudgeLedger::RevisionRuns& runs, int64_t from, int64_t to) {
  if (from > to) return;
  auto next = runs.upper_bound(from);
  if (next != runs.begin()) {
    auto before = std::prev(next);
    if (before->second >= from || (from > kLowestRevision && before->second == from - 1)) {
      from = before->first;
      to = std::max(to, before->second);
      runs.erase(before);
    }
  }
  while (next != runs.end() && (to == kHighestRevision || next->first <= to + 1)) {
    to = std::max(to, next->second);
    next = runs.erase(next);
  }
  runs.emplace(from, to);
}

// The last revision of the run holding `revision`; none when no run does.
std::optional<int64_t> RunEndAt(const JudgeLedger::RevisionsBySource& revisions, const std::string& source,
                                int64_t revision) {
  const auto runs = revisions.find(std::optional<std::string>(source));
  if (runs == revisions.end()) return std::nullopt;
  auto next = runs->second.upper_bound(revision);
  if (next == runs->second.begin()) return std::nullopt;
  --next;
  if (next->second < revision) return std::nullopt;
  return next->second;
}

// The page a continuation was asked for: arguments holding `next` true and
// `page` a string.
std::optional<std::string> ContinuedPage(const std::string& args_json) {
  if (args_json.empty() || args_json.front() != '{') return std::nullopt;
  // Most arguments name no "next" at all, neither as it stands nor escaped.
  if (args_json.find("next") == std::string::npos && args_json.find('\\') == std::string::npos) return std::nullopt;
  Result<json::JsonElement> args = json::ParseElement(args_json);
  if (!args) return std::nullopt;
  const json::MemberViews members(*args);
  const std::optional<std::string_view> next = members.Find("next");
  if (!next || *next != "true") return std::nullopt;
  return members.String("page");
}

// A slot of the cite table: the index into the cites plus one in the low
// half (0 when free), the high half of the handle's hash in the high one, so
// that a probe compares a handle's text only when the hashes agree.
constexpr uint64_t SlotOf(size_t hash, size_t index) {
  return (static_cast<uint64_t>(hash) & 0xFFFF'FFFF'0000'0000ULL) | static_cast<uint64_t>(index + 1);
}
constexpr uint32_t SlotIndex(uint64_t slot) { return static_cast<uint32_t>(slot); }

// The slot of `handle` (whose hash is `hash`) in an open-addressed table
// whose size is a power of two: the one that holds it, or the free one where
// it would go.
size_t CiteSlot(const std::vector<uint64_t>& slots,
                const std::vector<std::pair<std::string_view, std::string_view>>& cites, std::string_view handle,
                size_t hash) {
  const size_t mask = slots.size() - 1;
  const uint64_t tag = SlotOf(hash, 0) & ~uint64_t{0xFFFF'FFFF};
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = slots[slot];
    if (held == 0) return slot;
    if ((held & ~uint64_t{0xFFFF'FFFF}) == tag && cites[SlotIndex(held) - 1].first == handle) return slot;
  }
}

}  // namespace

JudgeLedger::JudgeLedger(std::optional<JudgeLedgerHeader> header, std::vector<JudgeLedgerPage> pages,
                         std::vector<JudgeLedgerCall> calls, std::optional<JudgeLedgerFooter> footer)
    : header_(std::move(header)), pages_(std::move(pages)), calls_(std::move(calls)), footer_(std::move(footer)) {
  size_t cites = 0;
  for (const JudgeLedgerPage& page : pages_) cites += page.cites.size();
  cites_.reserve(cites);
  // At most half full, so that a probe ends within a few slots.
  cite_slots_.assign(std::bit_ceil(2 * cites + 2), 0);
  // A page's rows go in a batch at a time: their hashes first, each with a
  // prefetch of its slot, so that the table's cache misses overlap rather
  // than come one after another.
  constexpr size_t kBatch = 16;
  std::array<size_t, kBatch> hashes;
  const size_t mask = cite_slots_.size() - 1;
  for (const JudgeLedgerPage& page : pages_) {
    const auto rows = page.cites.begin();
    for (size_t first = 0; first < page.cites.size(); first += kBatch) {
      const size_t count = std::min(kBatch, page.cites.size() - first);
      for (size_t i = 0; i < count; ++i) {
        hashes[i] = std::hash<std::string_view>()(rows[first + i].first);
        __builtin_prefetch(&cite_slots_[hashes[i] & mask], 1);
      }
      for (size_t i = 0; i < count; ++i) {
        const auto& [row, reference] = rows[first + i];
        const size_t hash = hashes[i];
        uint64_t& slot = cite_slots_[CiteSlot(cite_slots_, cites_, row, hash)];
        if (slot != 0) {
          cites_[SlotIndex(slot) - 1].second = reference;
        } else {
          slot = SlotOf(hash, cites_.size());
          cites_.emplace_back(row, reference);
        }
      }
    }
    for (const RevisionRun& run : page.revisions) AddRevisionRun(revisions_shown_[run.source_id], run.from, run.to);
    for (const RevisionRun& run : page.citable) AddRevisionRun(citable_revisions_[run.source_id], run.from, run.to);
    for (const SourceTurn& turn : page.turns) turns_shown_.emplace(turn.source_id, turn.turn);
    sources_consulted_.insert(page.ledger_sources.begin(), page.ledger_sources.end());
    if (page.source && (page.tool == "list_turns" || page.tool == "read_events"))
      sources_consulted_.insert(*page.source);
    if (std::optional<std::string> continued = ContinuedPage(page.args_json)) continued_pages_.insert(*continued);
  }
  if (footer_) sources_refused_.insert(footer_->sources_refused.begin(), footer_->sources_refused.end());
}

bool JudgeLedger::ShowsAll(const std::string& source, int64_t from, int64_t to) const {
  if (from > to) return true;
  const std::optional<int64_t> end = RunEndAt(revisions_shown_, source, from);
  return end && *end >= to;
}

int64_t JudgeLedger::ShownRevisionCount(const std::string& source) const {
  const auto runs = revisions_shown_.find(std::optional<std::string>(source));
  if (runs == revisions_shown_.end()) return 0;
  __int128 count = 0;
  for (const auto& [from, to] : runs->second) count += static_cast<__int128>(to) - from + 1;
  return count > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(count);
}

int32_t JudgeLedger::ToolCalls() const {
  if (footer_) return footer_->tool_calls;
  return static_cast<int32_t>(std::count_if(
      calls_.begin(), calls_.end(), [](const JudgeLedgerCall& call) { return call.outcome != kJudgeCallNotExecuted; }));
}

bool JudgeLedger::IsShown(const EvidenceRef& ref, bool for_citation) const {
  // The end of the run, shown or citable, that holds `revision`.
  const auto covered_to = [&](int64_t revision) -> std::optional<int64_t> {
    std::optional<int64_t> end = RunEndAt(revisions_shown_, ref.source, revision);
    if (for_citation) {
      if (std::optional<int64_t> citable = RunEndAt(citable_revisions_, ref.source, revision)) {
        end = std::max(end.value_or(*citable), *citable);
      }
    }
    return end;
  };
  switch (ref.kind) {
    case EvidenceRefKind::kRevision:
      return covered_to(ref.first).has_value();
    case EvidenceRefKind::kRange: {
      if (ref.second < ref.first || ref.second - ref.first >= kMaxShownRangeSpan) return false;
      // Run by run: every revision of the range lies in a shown or citable run.
      for (int64_t revision = ref.first;;) {
        const std::optional<int64_t> end = covered_to(revision);
        if (!end) return false;
        if (*end >= ref.second) return true;
        revision = *end + 1;
      }
    }
    case EvidenceRefKind::kTurn:
      return turns_shown_.contains({std::optional<std::string>(ref.source), static_cast<int32_t>(ref.second)});
  }
  return false;
}

std::optional<std::string> JudgeLedger::TryExpand(std::string_view handle) const {
  if (const uint64_t cited = cite_slots_[CiteSlot(cite_slots_, cites_, handle, std::hash<std::string_view>()(handle))];
      cited != 0) {
    return std::string(cites_[SlotIndex(cited) - 1].second);
  }
  const std::optional<EvidenceRef> ref = EvidenceRefText::TryParse(handle);
  if (ref && IsShown(*ref, true)) return EvidenceRefText::ToString(*ref);
  return std::nullopt;
}

}  // namespace drav
