/*
 * Turns a declared message and its arguments into text and hands it to the installed sinks, once
 * the level check has let it through. The template's own text is copied as it stands, while
 * arguments are escaped. The process-wide state is a minimum level, a list of category levels and
 * a list of sinks; both lists are replaced whole rather than edited, so threads that log can read
 * them while another thread changes them.
 */
#include "core/logging/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/utf8.h"
#include "core/logging/console_sink.h"
#include "core/logging/log_output.h"

namespace drav {

namespace {

// Walks the text one UTF-8 sequence at a time. A length of zero marks a bad byte, which is escaped
// alone so that decoding resumes at the very next byte: "a", 0xFF, "b" gives a\xFFb. Backslashes
// already in the text are not doubled.
void AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", *p);
      ++p;
      continue;
    }
    const uint32_t code_point = json::DecodeUtf8(p, length);
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    if (!control) {
      out.append(reinterpret_cast<const char*>(p), length);
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", code_point);
    }
    p += length;
  }
}

// Fills the placeholders of `text_template`; `append_argument(out, index)`
// appends argument `index` and answers false when there is none.
template <typename AppendArgument>
std::string FillTemplate(std::string_view text_template, AppendArgument append_argument) {
  std::string out;
  out.reserve(text_template.size() + 16);
  size_t next_arg = 0;
  for (size_t i = 0; i < text_template.size(); ++i) {
    char c = text_template[i];
    // Doubled braces are handled before placeholders, so "{{x}}" gives "{x}" and uses up no
    // argument.
    if (c == '{' && i + 1 < text_template.size() && text_template[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < text_template.size() && text_template[i + 1] == '}') {
      out.push_back('}');
      ++i;
      continue;
    }
    if (c == '{') {
      // The name between the braces is never looked at; only the placeholder's position counts. A
      // brace without a closing one falls through and is copied.
      size_t close = text_template.find('}', i + 1);
      if (close != std::string_view::npos) {
        // The index moves on only when there was an argument, so with the single argument x, "{A}
        // {B}" gives "x {B}".
        if (append_argument(out, next_arg)) {
          ++next_arg;
        } else {
          out.append(text_template.substr(i, close - i + 1));
        }
        i = close;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string FormatLogTemplate(std::string_view text_template, const std::vector<std::string>& args) {
  return FillTemplate(text_template, [&](std::string& out, size_t index) {
    if (index >= args.size()) return false;
    AppendEscaped(out, args[index]);
    return true;
  });
}

std::string FormatLogTemplate(std::string_view text_template, fmt::format_args args) {
  std::string argument;
  return FillTemplate(text_template, [&](std::string& out, size_t index) {
    const auto arg = args.get(static_cast<int>(index));
    if (!arg) return false;
    // One scratch string serves all arguments; each is formatted there first because escaping
    // works on finished text.
    argument.clear();
    fmt::vformat_to(std::back_inserter(argument), "{}", fmt::format_args(&arg, 1));
    AppendEscaped(out, argument);
    return true;
  });
}

std::string_view LogLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trce";
    case LogLevel::kDebug: return "dbug";
    case LogLevel::kInformation: return "info";
    case LogLevel::kWarning: return "warn";
    case LogLevel::kError: return "fail";
    case LogLevel::kCritical: return "crit";
    case LogLevel::kNone: break;
  }
  return "    ";
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when) {
  std::string out;
  AppendLocalTimestamp(out, when);
  return out;
}

using Sinks = std::vector<std::shared_ptr<LogSink>>;
using Overrides = std::vector<std::pair<std::string, LogLevel>>;

struct LoggerFactory::State {
  std::atomic<LogLevel> minimum{LogLevel::kInformation};
  // The per-category levels, read by every log call without a lock: each
  // change publishes a new list and keeps the old ones (a handful, set at
  // start-up) alive, since a reader may still be walking one.
  std::atomic<const Overrides*> overrides{nullptr};
  // Readers take their own shared_ptr, so a list replaced during a dispatch lives until that
  // dispatch ends.
  std::atomic<std::shared_ptr<const Sinks>> sinks;
  std::mutex writer_mutex;
  std::vector<std::unique_ptr<const Overrides>> published_overrides;
};

LoggerFactory::LoggerFactory() : state_(std::make_shared<State>()) {
  state_->sinks.store(std::make_shared<const Sinks>(Sinks{std::make_shared<ConsoleSink>(SystemClock())}));
}

LoggerFactory& LoggerFactory::Instance() {
  // The factory is never deleted, so a logger used while static objects are being destroyed still
  // finds it.
  static LoggerFactory* factory = [] {
    auto* created = new LoggerFactory();
    SetTaskFailureReporter([](std::string_view task_name, std::string_view what) {
      static constexpr LogMessage kLogTaskFailed{250062171, LogLevel::kError, "TaskFailed", "Task {Name} failed: {What}"};
      static const Logger logger("drav.Tasks");
      logger.Log(kLogTaskFailed, task_name, what);
    });
    // Entries still queued for the console when the process exits are written.
    std::atexit([] { Instance().Flush(); });
    return created;
  }();
  return *factory;
}

void LoggerFactory::SetMinimumLevel(LogLevel level) { state_->minimum.store(level); }
LogLevel LoggerFactory::MinimumLevel() const { return state_->minimum.load(); }

void LoggerFactory::SetSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  state_->sinks.store(std::make_shared<const Sinks>(std::move(sinks)));
}

void LoggerFactory::SetCategoryLevel(std::string category_prefix, LogLevel level) {
  // Copying and publishing under one lock keeps two concurrent calls from losing each other's
  // override.
  std::lock_guard lock(state_->writer_mutex);
  const Overrides* current = state_->overrides.load();
  auto next = std::make_unique<Overrides>(current ? *current : Overrides{});
  next->emplace_back(std::move(category_prefix), level);
  state_->overrides.store(next.get());
  state_->published_overrides.push_back(std::move(next));
}

LogLevel LoggerFactory::EffectiveLevel(std::string_view category) const {
  LogLevel level = state_->minimum.load(std::memory_order_relaxed);
  const Overrides* overrides = state_->overrides.load(std::memory_order_acquire);
  if (overrides == nullptr) return level;
  size_t best = 0;
  for (const auto& [prefix, lvl] : *overrides) {
    // The longest matching prefix wins, and >= lets a later override replace an earlier one of the
    // same length. With "drav" at warning and "drav.Tasks" at debug, category "drav.Tasks" gets
    // debug whichever was set first. An empty prefix matches every category and so stands in for
    // the minimum level.
    if (category.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

void LoggerFactory::Dispatch(LogLevel level, std::string_view category, int event_id, std::string_view text) const {
  // Sinks run on the calling thread with no lock held, so a sink must cope with concurrent Write
  // calls.
  const std::shared_ptr<const Sinks> sinks = state_->sinks.load();
  for (const auto& sink : *sinks) sink->Write(level, category, event_id, text);
}

void LoggerFactory::Flush() const {
  const std::shared_ptr<const Sinks> sinks = state_->sinks.load();
  for (const auto& sink : *sinks) sink->Flush();
}

bool Logger::IsEnabled(LogLevel level) const {
  if (level == LogLevel::kNone) return false;
  LogLevel min = LoggerFactory::Instance().EffectiveLevel(category_);
  // Levels compare in enum order. A minimum of kNone turns the category off altogether.
  return min != LogLevel::kNone && level >= min;
}

// Braces in the text are not placeholders here; it goes to the sinks as given.
void Logger::LogText(LogLevel level, int event_id, std::string_view text) const {
  if (!IsEnabled(level)) return;
  Emit(level, event_id, std::string(text));
}

// The level is passed separately because an adjuster may have changed it from message.level.
void Logger::EmitFormatted(LogLevel level, const LogMessage& message, fmt::format_args args) const {
  Emit(level, message.event_id, FormatLogTemplate(message.text_template, args));
}

void Logger::Emit(LogLevel level, int event_id, std::string text) const {
  LoggerFactory::Instance().Dispatch(level, category_, event_id, text);
}

}  // namespace drav
