#include "core/repo/workspace/workspace_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(WorkspaceChangesRequest)
