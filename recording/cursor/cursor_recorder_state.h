#pragma once

// What the recorder keeps of a Cursor transcript, which is rewritten in
// place: the byte offset at which the line cursor's line starts, moved in
// lock step with the watch state's `lines_processed`.

#include <cstdint>

#include "core/recording/vendor_recorder_state.h"

namespace drav {

struct CursorRecorderState final : VendorRecorderState {
  int64_t byte_offset = 0;
};

}  // namespace drav
