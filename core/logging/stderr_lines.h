#pragma once

// Lines written straight to standard error, whatever logging is set up:
// "yyyy-MM-dd HH:mm:ss.fff [tag] text", one write call, never buffered.
// A failed write is ignored. Everything the daemon writes to standard error
// outside its console log goes through here, after the log's queued entries.

#include <memory>
#include <ostream>
#include <string_view>

#include "core/async/clock.h"

namespace drav {

// A start-up progress line: "... [startup] <phase>".
void StartupPhase(const Clock& clock, std::string_view phase);
// A line of the dying daemon: "... [death-rattle] <text>".
void DeathRattle(const Clock& clock, std::string_view text);
// A plain line (a refusal, a warning) followed by a line feed.
void WriteStderrLine(std::string_view text);

// The same lines for code that reports to a std::ostream: each line written
// to it (up to its line feed, or what is left at a flush) is one
// WriteStderrLine.
class StderrLineStream final : public std::ostream {
 public:
  StderrLineStream();
  ~StderrLineStream() override;
  StderrLineStream(const StderrLineStream&) = delete;
  StderrLineStream& operator=(const StderrLineStream&) = delete;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace drav
