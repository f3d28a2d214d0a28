#pragma once

// The structured-log facility. Each class declares its messages once, as
// constants, and logs through a Logger of its category:
//
//   static constexpr LogMessage kLogConnected{
//       101, LogLevel::kInformation, "Connected", "Connected to {Url} as {Name}"};
//   logger_.Log(kLogConnected, url, name);
//
// Arguments fill the named placeholders in order of appearance (the names
// only document the template). Secrets are never passed as arguments.
// Arguments often carry text from outside (a server's id, a peer's error
// text): their control characters are escaped as they are placed, so no
// argument can start a forged entry or reach a terminal as an escape.
//
// The level check of a call is lock-free; a disabled call formats nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

namespace drav {

enum class LogLevel { kTrace = 0, kDebug, kInformation, kWarning, kError, kCritical, kNone };

struct LogMessage {
  int event_id;
  LogLevel level;
  const char* event_name;
  const char* text_template;
};

// Where formatted entries go. Implemented by the console and file sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(LogLevel level, std::string_view category, int event_id, std::string_view text) = 0;
  // Waits (briefly) until what was written so far has reached its
  // destination; for sinks that write on another thread.
  virtual void Flush() {}
};

// Replaces {Name} placeholders in `text_template` with `args` in order, each
// escaped by EscapeLogText; "{{" and "}}" stand for literal braces. Missing
// arguments leave the placeholder as written.
std::string FormatLogTemplate(std::string_view text_template, const std::vector<std::string>& args);
// The same with arguments of any type fmt can format ("{}" each).
std::string FormatLogTemplate(std::string_view text_template, fmt::format_args args);

// `text` with its control characters made visible: "\n", "\r", "\t", other C0
// and C1 controls and DEL as "\u001B"-style escapes, bytes that are not
// UTF-8 as "\xFF"-style escapes. Everything else is kept as it is.
std::string EscapeLogText(std::string_view text);

class Logger {
 public:
  // Decides the level a declared message is written at (for example to
  // demote a component's noise while a connection is down).
  using LevelAdjuster = std::function<LogLevel(const LogMessage&)>;

  Logger() = default;
  explicit Logger(std::string category) : category_(std::move(category)) {}

  const std::string& category() const { return category_; }
  bool IsEnabled(LogLevel level) const;

  // A copy of this logger whose declared messages pass through `adjuster`.
  Logger WithLevelAdjuster(LevelAdjuster adjuster) const {
    Logger copy(*this);
    copy.adjuster_ = std::make_shared<const LevelAdjuster>(std::move(adjuster));
    return copy;
  }

  template <typename... Args>
  void Log(const LogMessage& message, const Args&... args) const {
    const LogLevel level = adjuster_ ? (*adjuster_)(message) : message.level;
    if (!IsEnabled(level)) return;
    EmitFormatted(level, message, fmt::make_format_args(AsLogArgument(args)...));
  }

  // For the rare message built at run time (a child's stderr line, ...).
  void LogText(LogLevel level, int event_id, std::string_view text) const;

 private:
  // Text-like values (std::string, const char*, types that convert to a
  // string view) are passed as text; fmt formats the rest.
  template <typename T>
  static decltype(auto) AsLogArgument(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(value);
    } else {
      return (value);
    }
  }
  void EmitFormatted(LogLevel level, const LogMessage& message, fmt::format_args args) const;
  void Emit(LogLevel level, int event_id, std::string text) const;

  std::string category_;
  std::shared_ptr<const LevelAdjuster> adjuster_;
};

// The process-wide configuration of logging: the minimum level, per-category
// levels and the sinks. Any thread may log while another changes them; the
// level check of a log call takes no lock. Creating it installs the task
// failure reporter of Spawn, so a failed detached task is logged.
class LoggerFactory {
 public:
  static LoggerFactory& Instance();

  Logger CreateLogger(std::string category) const { return Logger(std::move(category)); }

  void SetMinimumLevel(LogLevel level);
  LogLevel MinimumLevel() const;

  // Replaces every sink. An empty list means nothing is logged.
  void SetSinks(std::vector<std::shared_ptr<LogSink>> sinks);
  // Adds a per-category level override (prefix match on the category).
  void SetCategoryLevel(std::string category_prefix, LogLevel level);

  void Dispatch(LogLevel level, std::string_view category, int event_id, std::string_view text) const;
  // Flushes every sink (done at exit too).
  void Flush() const;
  LogLevel EffectiveLevel(std::string_view category) const;

 private:
  LoggerFactory();
  struct State;
  std::shared_ptr<State> state_;
};

// The level tag of a log line: "trce", "dbug", "info", "warn", "fail", "crit";
// four spaces for any other value.
std::string_view LogLevelTag(LogLevel level);

// Local date and time to the millisecond, "yyyy-MM-dd HH:mm:ss.fff": the time
// stamp of log lines and of the lines written straight to standard error.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace drav
