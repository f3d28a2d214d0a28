#include "core/harness/harness_title_store.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace drav {

FirstTitleStore::FirstTitleStore(std::vector<Shared<const IHarnessTitleStore>> stores) : stores_(std::move(stores)) {
  if (stores_.empty()) throw std::invalid_argument("A title store needs at least one member.");
}

bool FirstTitleStore::RecordsChangeTime() const {
  return std::any_of(stores_.begin(), stores_.end(), [](const auto& store) { return store->RecordsChangeTime(); });
}

std::optional<StoreTitle> FirstTitleStore::Read() const {
  for (const auto& store : stores_) {
    if (std::optional<StoreTitle> title = store->Read()) return title;
  }
  return std::nullopt;
}

}  // namespace drav
