#include "core/logging/console_sink.h"

#include <string>

#include <fmt/format.h>

#include "core/logging/log_output.h"
#include "core/fs/file_util.h"

namespace drav {

void ConsoleSink::Write(LogLevel level, std::string_view category, int event_id, std::string_view text) {
  static constexpr std::string_view kIndent = "      ";
  std::string line;
  line.reserve(48 + category.size() + text.size());
  AppendLocalTimestamp(line, clock_.UtcNow());
  fmt::format_to(std::back_inserter(line), " {}: {}[{}]\n{}", LogLevelTag(level), category, event_id, kIndent);
  for (char c : text) {
    line.push_back(c);
    if (c == '\n') line.append(kIndent);
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  WriteAll(fd_, line);
}

}  // namespace drav
