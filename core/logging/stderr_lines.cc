/*
 * Writes whole lines to standard error after flushing the console log, either directly or through
 * a stream buffer that gathers characters until a line feed or a flush.
 */
#include "core/logging/stderr_lines.h"

#include <unistd.h>

#include <streambuf>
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
  // Stamped after the flush, so the time spent waiting for queued entries is not hidden.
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

// Sets no put area, so each character written reaches overflow and line_ is the only storage.
// line_ has no lock, so threads must not share a stream unguarded.
class StderrLineStream::Buffer final : public std::streambuf {
 public:
  ~Buffer() override { Emit(); }

 protected:
  int_type overflow(int_type c) override {
    // An end-of-file argument carries no character; not_eof reports success without storing
    // anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) == '\n') {
      // A bare line feed writes an empty line here, whereas Emit skips an empty remainder. So
      // std::endl gives one line, not two: its flush finds line_ already cleared.
      WriteStderrLine(line_);
      line_.clear();
    } else {
      line_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }
  int sync() override {
    Emit();
    return 0;
  }

 private:
  void Emit() {
    if (line_.empty()) return;
    WriteStderrLine(line_);
    line_.clear();
  }
  std::string line_;
};

// The base is built before buffer_ exists, so it starts with a null buffer; rdbuf then installs
// the real one and clears the error state that null had set.
StderrLineStream::StderrLineStream() : std::ostream(nullptr), buffer_(std::make_unique<Buffer>()) {
  rdbuf(buffer_.get());
}

// Defined here because destroying buffer_ needs the complete Buffer type.
StderrLineStream::~StderrLineStream() = default;

}  // namespace drav
