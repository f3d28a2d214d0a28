/*
 * Instantiates the JSON codec for the quarantine marker record.
 */
#include "core/contracts/cursor/cursor_marker_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(CursorQuarantineMarker)
