#include "core/accounts/account_store.h"

#include <filesystem>

namespace drav {

AccountStore AccountStore::Beside(const DaemonStore& store) {
  std::filesystem::path root(store.Root());
  if (!root.has_filename()) root = root.parent_path();
  return AccountStore((root.parent_path() / "accounts").string());
}

}  // namespace drav
