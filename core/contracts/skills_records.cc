#include "core/contracts/skills_records.h"

#include "core/json/codec.h"

namespace drav {

std::vector<SkillReceipt> OwnedSkillRow::Receipts() const {
  std::vector<SkillReceipt> receipts;
  if (confirmed) receipts.push_back(*confirmed);
  if (inherited) receipts.insert(receipts.end(), inherited->begin(), inherited->end());
  return receipts;
}

std::optional<SkillDocument> OwnedSkillRow::Document() const {
  if (confirmed) return confirmed->document;
  if (prepared) return prepared->intended.document;
  return std::nullopt;
}

bool OwnedSkillRow::HoldsAClaim() const {
  return state == OwnedSkillState::kPublished || state == OwnedSkillState::kOwed;
}

const std::vector<OwnedSkillRow>& SkillsLedger::Rows() const {
  static const std::vector<OwnedSkillRow> kNone;
  return owned ? *owned : kNone;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(SkillsSnapshotResponse)
DRAV_JSON_INSTANTIATE(SkillSnapshotItem)
DRAV_JSON_INSTANTIATE(SkillsManifest)
DRAV_JSON_INSTANTIATE(SkillsManifestEntry)
DRAV_JSON_INSTANTIATE(SkillsLedger)
DRAV_JSON_INSTANTIATE(OwnedSkillRow)
DRAV_JSON_INSTANTIATE(SkillDocument)
DRAV_JSON_INSTANTIATE(SkillReceipt)
DRAV_JSON_INSTANTIATE(PreparedSkillWrite)
DRAV_JSON_INSTANTIATE(SkillsIdentity)
DRAV_JSON_INSTANTIATE(SkillApplicability)
