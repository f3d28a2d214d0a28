#include "core/logging/stderr_lines.h"

#include <unistd.h>

#include <string>

#include "core/fs/unique_fd.h"
#include "core/logging/log.h"
#include "core/logging/log_output.h"

namespace drav {
namespace {

// Log entries for the console are written by the sink's own thread; those
// logged before a line written here must still come before it.
void FlushConsoleLog() { LoggerFactory::Instance().Flush(); }

void WriteTagged(const Clock& clock, std::string_view tag, std::string_view text) {
  FlushConsoleLog();
  std::string line;
  AppendLocalTimestamp(line, clock.UtcNow());
  line.append(" [").append(tag).append("] ").append(text).push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace

void StartupPhase(const Clock& clock, std::string_view phase) { WriteTagged(clock, "startup", phase); }

void DeathRattle(const Clock& clock, std::string_view text) { WriteTagged(clock, "death-rattle", text); }

void WriteStderrLine(std::string_view text) {
  FlushConsoleLog();
  std::string line(text);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace drav
