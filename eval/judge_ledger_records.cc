/*
 * Compares two ledger pages member by member, taking the cites first because they need a lookup by
 * row handle.
 */
#include "eval/judge_ledger_records.h"

namespace drav {

bool JudgeLedgerPage::operator==(const JudgeLedgerPage& other) const {
  // With equal sizes, finding each row here in the other map is enough; {a} against {a, b} already
  // stops here.
  if (cites.size() != other.cites.size()) return false;
  for (const auto& [row, reference] : cites) {
    const std::string* theirs = other.cites.Find(row);
    if (theirs == nullptr || *theirs != reference) return false;
  }
  return seq == other.seq && handle == other.handle && tool == other.tool && args_json == other.args_json &&
         source == other.source && text == other.text && revisions == other.revisions && turns == other.turns &&
         bodies == other.bodies && detail == other.detail && has_next == other.has_next && next == other.next &&
         ledger_sources == other.ledger_sources && citable == other.citable;
}

}  // namespace drav
