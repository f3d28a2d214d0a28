#pragma once

// Stamps the rows a person typed with what the daemon knows of their input
// (the input log of a hosted session), and hears how far the server took
// the transcript.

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

// A stamper for sessions without an input log: stamps nothing.
class NoStamps final : public IRowStamper {
 public:
  std::optional<LineStamp> Stamp(int32_t, std::string_view) override { return std::nullopt; }
  void Acknowledge(int32_t) override {}
};

}  // namespace drav
