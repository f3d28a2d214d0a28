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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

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
};

// Replaces {Name} placeholders in `text_template` with `args` in order;
// "{{" and "}}" stand for literal braces. Missing arguments leave the
// placeholder as written.
std::string FormatLogTemplate(std::string_view text_template, const std::vector<std::string>& args);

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
    std::vector<std::string> texts;
    texts.reserve(sizeof...(Args));
    (texts.push_back(ToLogText(args)), ...);
    Emit(level, message.event_id, FormatLogTemplate(message.text_template, texts));
  }

  // For the rare message built at run time (a child's stderr line, ...).
  void LogText(LogLevel level, int event_id, std::string_view text) const;

 private:
  template <typename T>
  static std::string ToLogText(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else {
      return fmt::to_string(value);
    }
  }
  void Emit(LogLevel level, int event_id, std::string text) const;

  std::string category_;
  std::shared_ptr<const LevelAdjuster> adjuster_;
};

// The process-wide configuration of logging: the minimum level and the sinks.
// Set up once at start-up before other threads log; reads are lock-free.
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
