#pragma once

// The row stamper of a hosted Claude Code session that has an input log:
// each person-authored transcript row is matched against the oldest text
// typed into the agent, and carries that text's dispatch id, agent id or
// local flag. What the server took is acknowledged to the log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recording/input_log.h"
#include "recording/row_stamper.h"
#include "transcripts/canonical_event.h"
#include "transcripts/claude/user_messages.h"

namespace drav {

class InputLogStamper final : public IRowStamper {
 public:
  // `projection` is the Claude Code projector; `session_id` the recorded
  // source's session id.
  InputLogStamper(std::shared_ptr<InputLog> log, const ITranscriptProjection& projection, std::string session_id);

  std::optional<LineStamp> Stamp(int32_t line_number, std::string_view line) override;
  void Acknowledge(int32_t line_number) override;

 private:
  std::shared_ptr<InputLog> log_;
  PersonRows rows_;
};

}  // namespace drav
