#include "core/contracts/accounts_snapshot.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(AccountsSnapshotDto)
DRAV_JSON_INSTANTIATE(AccountViewDto)
DRAV_JSON_INSTANTIATE(DefaultDirectoryDto)
DRAV_JSON_INSTANTIATE(AccountReadingDto)
DRAV_JSON_INSTANTIATE(BlockConstraintDto)
DRAV_JSON_INSTANTIATE(UsageWindowDto)
DRAV_JSON_INSTANTIATE(CreditsDto)
