/*
 * Reads the offer ledger from its file under the configuration root, turning every read or parse
 * failure into a default ledger.
 */
#include "core/harness/harness_offer_store.h"

#include "core/fs/shared_read.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::HarnessOfferLedger)

namespace drav {

HarnessOfferStore::HarnessOfferStore(const ConfigRoot& root)
    : path_(root.Path(kFileName)), last_check_path_(root.Path(kLastCheckFileName)) {}

HarnessOfferLedger HarnessOfferStore::Load() const {
  auto text = SharedFileText::ReadAllTextShared(path_, kMaxFileBytes);
  if (!text) return {};
  auto ledger = json::Read<HarnessOfferLedger>(*text, json::ContextOptions());
  if (!ledger) return {};
  // Moved out of the local result to spare a copy of the vendor map.
  return std::move(*ledger);
}

}  // namespace drav
