#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log.h"

namespace drav {

// Logs `message` with its placeholders filled from `args`, in order, and
// `failure` (escaped) on the line after: a message logged with its error.
inline void LogWithFailure(const Logger& logger, const LogMessage& message, std::string_view failure,
                           const std::vector<std::string>& args = {}) {
  if (!logger.IsEnabled(message.level)) return;
  logger.LogText(message.level, message.event_id,
                 FormatLogTemplate(message.text_template, args) + "\n" + EscapeLogText(failure));
}

}  // namespace drav
