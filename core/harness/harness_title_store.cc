/*
 * Chains several title stores into one that answers with the first title found, keeping them in a
 * single list whose order is the priority.
 */
#include "core/harness/harness_title_store.h"

#include <algorithm>
#include <utility>

namespace drav {

FirstTitleStore::FirstTitleStore(Shared<const IHarnessTitleStore> first,
                                 std::vector<Shared<const IHarnessTitleStore>> rest)
    : stores_{std::move(first)} {
  stores_.insert(stores_.end(), rest.begin(), rest.end());
}

bool FirstTitleStore::RecordsChangeTime() const {
  // True promises no time on a given title, since the member that answers may be one that records
  // none.
  return std::any_of(stores_.begin(), stores_.end(), [](const auto& store) { return store->RecordsChangeTime(); });
}

std::optional<StoreTitle> FirstTitleStore::Read() const {
  for (const auto& store : stores_) {
    if (std::optional<StoreTitle> title = store->Read()) return title;
  }
  return std::nullopt;
}

}  // namespace drav
