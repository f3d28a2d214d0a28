/*
 * Runs one program through the process runner and turns its raw output and ending into a
 * HeadlessProcessExit. While it runs, two sinks cut the byte streams into lines: standard output
 * goes straight to the caller's IHeadlessOutput, and standard error also feeds a bounded tail and
 * the decision to stop early. Once the run is over, RunAsync flushes both sinks and then maps the
 * result to an exit code or to a reason for having none. The text helpers cut on code point
 * boundaries and keep a log entry on one line.
 */
#include "core/harness/headless_process.h"

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/fs/path_text.h"
#include "core/process/line_splitter.h"

namespace drav {
namespace {


// The program's name in log lines: its file name without extension.
std::string ProgramName(std::string_view program) {
  std::string_view name = FileNamePart(program);
  const size_t dot = name.rfind('.');
  // A dot in first place is part of the name, so "tool.exe" becomes "tool" but ".tool" stays
  // whole.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

class StdoutLines final : public OutputSink {
 public:
  explicit StdoutLines(IHeadlessOutput& output) : output_(output), lines_(HeadlessProcess::kMaxLineBytes) {}
  void Consume(std::string_view bytes) override {
    lines_.Append(bytes);
    Drain(false);
  }
  // With `at_end` false only finished lines are wanted, and the rest waits for more bytes;
  // RunAsync passes true once, after the run, to get a last line that has no line feed.
  void Drain(bool at_end) {
    while (std::optional<ChildLine> line = lines_.Next(at_end)) {
      if (!line->dropped) output_.StdoutLine(line->text);
    }
  }

 private:
  IHeadlessOutput& output_;
  LineSplitter lines_;
};

class StderrLines final : public OutputSink {
 public:
  explicit StderrLines(IHeadlessOutput& output)
      : output_(output), lines_(HeadlessProcess::kMaxLineBytes), tail_(HeadlessProcess::kStderrTailChars) {}
  void Consume(std::string_view bytes) override {
    lines_.Append(bytes);
    Drain(false);
  }
  bool StopRequested() const override { return stop_; }
  void Drain(bool at_end) {
    while (std::optional<ChildLine> line = lines_.Next(at_end)) {
      if (line->dropped) continue;
      tail_.Append(line->text);
      // The stop is latched: after the first match StopsAt is not asked again, but later lines
      // still reach the tail, so the kept text can include what followed the fatal line.
      if (!stop_ && output_.StopsAt(line->text)) stop_ = true;
    }
  }
  const StderrTail& Tail() const { return tail_; }

 private:
  IHeadlessOutput& output_;
  LineSplitter lines_;
  StderrTail tail_;
  bool stop_ = false;
};

}  // namespace

void StderrTail::Append(std::string_view line) {
  if (!text_.empty()) {
    text_.push_back('\n');
    ++chars_;
  }
  text_.append(line);
  // Counts code points by skipping UTF-8 continuation bytes, since the limit is in characters
  // while text_ is measured in bytes.
  for (char c : line) chars_ += json::IsUtf8ContinuationByte(c) ? 0 : 1;
  if (chars_ <= limit_) return;
  // Drops whole characters from the front. With a limit of 5, "abc" followed by the line "defg"
  // makes 3 + 1 + 4 = 8 characters, so 3 are cut and "\ndefg" remains.
  size_t excess = chars_ - limit_;
  size_t cut = 0;
  while (excess > 0 && cut < text_.size()) {
    ++cut;
    while (cut < text_.size() && json::IsUtf8ContinuationByte(text_[cut])) ++cut;
    --excess;
  }
  text_.erase(0, cut);
  chars_ = limit_;
}

void HeadlessProcess::GuardRun(RunOptions& options) {
  options.track_descendants = true;
  options.cleanup_budget = kCleanupAllowance;
  options.exit_wait_after_input_failure = kInputFailureExitWait;
}

boost::asio::awaitable<Result<HeadlessProcessExit>> HeadlessProcess::RunAsync(
    HeadlessStart start, std::optional<std::string> input, IHeadlessOutput& output, std::chrono::milliseconds timeout,
    const Clock& clock, HeadlessLog log, CancelToken cancel) const {
  const std::string name = ProgramName(start.program);
  StdoutLines stdout_lines(output);
  StderrLines stderr_lines(output);
  RunOptions options;
  options.environment = std::move(start.environment);
  options.working_directory = std::move(start.working_directory);
  options.timeout = timeout;
  options.cancel_mode = CancelMode::kKillTree;
  options.stdin_bytes = std::move(input);
  // The runner gets plain pointers to sinks that live in this coroutine's frame, so they must be
  // declared here and outlast the co_await below.
  options.stdout_sink = &stdout_lines;
  options.stderr_sink = &stderr_lines;
  GuardRun(options);
  ProcessRunResult run =
      co_await processes_.RunAsync(start.program, std::move(start.args), clock, std::move(options), cancel);
  // Both flushes come before the result is looked at, so the caller receives the last unfinished
  // line even of a failed or cancelled run, and the tail is complete when it is copied.
  stdout_lines.Drain(true);
  stderr_lines.Drain(true);
  if (!run) {
    if (!run.error().IsCancelled()) log(name + " could not be started: " + ForLog(run.error().message));
    co_return run.error();
  }
  HeadlessProcessExit exit{.exit_code = run->exit_code, .stderr_text = stderr_lines.Tail().Text()};
  // The order of the branches decides which ending is reported when several flags are set: an
  // early stop wins over an input error, and that over the deadline cases.
  if (run->stopped_early) {
    exit.exit_code.reset();
    exit.killed_early = true;
  } else if (run->input_error) {
    log(name + " could not be given its input: " + ForLog(run->input_error->message()));
    // A program that exited by itself keeps its real code even though its input was not taken
    // whole.
    if (!run->exited) exit.exit_code.reset();
    exit.timed_out = run->timed_out;
  } else if (run->output_left_open) {
    // The program's own exit code is given up here, because a descendant could still have been
    // writing output when the deadline came.
    log(name + " exited but a descendant kept its output open to the deadline, killing it");
    exit.exit_code.reset();
    exit.timed_out = true;
  } else if (run->timed_out) {
    log(name + " timed out (" + WholeSeconds(timeout) + "s), killing");
    exit.exit_code.reset();
    exit.timed_out = true;
  }
  co_return exit;
}

std::string HeadlessProcess::ForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '\n' || c == '\r') {
      // Each of the two characters is replaced on its own, so a CR LF pair shows as "\n\n".
      out += "\\n";
      ++p;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0) {
      // A byte that starts no valid sequence becomes U+FFFD, and only that byte is skipped, so the
      // valid text after it is kept.
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    const uint32_t code_point = json::DecodeUtf8(p, length);
    // C1 controls take two bytes in UTF-8 and pass the single-byte tests above, so they are caught
    // only after decoding.
    if (code_point < 0x80 || code_point > 0x9F) out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return out;
}

std::string HeadlessStderrTail(std::string_view stderr_text, size_t limit) {
  std::string_view trimmed = TrimWhiteSpace(stderr_text);
  size_t chars = 0;
  for (char c : trimmed) chars += json::IsUtf8ContinuationByte(c) ? 0 : 1;
  if (chars <= limit) return std::string(trimmed);
  size_t start = trimmed.size();
  // Walks back and counts a character only at its lead byte, so the cut never lands inside one.
  // "abcdef" with a limit of 3 gives "…def": the ellipsis comes on top of the limit.
  for (size_t kept = 0; kept < limit && start > 0;) {
    --start;
    if (!json::IsUtf8ContinuationByte(trimmed[start])) ++kept;
  }
  return "\xE2\x80\xA6" + std::string(trimmed.substr(start));
}

}  // namespace drav
