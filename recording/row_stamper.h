#pragma once

// Stamps the rows a person typed with what the daemon knows of their input
// (the input log of a hosted session), and hears how far the server took
// the transcript. A session without an input log has no stamper: its rows
// go unstamped.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/contracts/transcript_upload_records.h"

namespace drav {

class IRowStamper {
 public:
  virtual ~IRowStamper() = default;
  // The stamp of transcript line `line_number`, or none.
  virtual std::optional<LineStamp> Stamp(int32_t line_number, std::string_view line) = 0;
  // Lines up to `line_number` are delivered (sent or spooled).
  virtual void Acknowledge(int32_t line_number) = 0;
};

}  // namespace drav
