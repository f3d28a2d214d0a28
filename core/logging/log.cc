#include "core/logging/log.h"

#include <atomic>
#include <mutex>

#include "core/logging/console_sink.h"
#include "core/logging/log_output.h"
#include "core/async/clock.h"

namespace drav {

std::string FormatLogTemplate(std::string_view text_template, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(text_template.size() + 16);
  size_t next_arg = 0;
  for (size_t i = 0; i < text_template.size(); ++i) {
    char c = text_template[i];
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
      size_t close = text_template.find('}', i + 1);
      if (close != std::string_view::npos) {
        if (next_arg < args.size()) {
          out += args[next_arg++];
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

struct LoggerFactory::State {
  std::atomic<LogLevel> minimum{LogLevel::kInformation};
  mutable std::mutex mutex;
  std::shared_ptr<const std::vector<std::shared_ptr<LogSink>>> sinks;
  std::shared_ptr<const std::vector<std::pair<std::string, LogLevel>>> overrides;
};

LoggerFactory::LoggerFactory() : state_(std::make_shared<State>()) {
  state_->sinks = std::make_shared<const std::vector<std::shared_ptr<LogSink>>>(
      std::vector<std::shared_ptr<LogSink>>{std::make_shared<ConsoleSink>(SystemClock())});
  state_->overrides = std::make_shared<const std::vector<std::pair<std::string, LogLevel>>>();
}

LoggerFactory& LoggerFactory::Instance() {
  static LoggerFactory* factory = new LoggerFactory();
  return *factory;
}

void LoggerFactory::SetMinimumLevel(LogLevel level) { state_->minimum.store(level); }
LogLevel LoggerFactory::MinimumLevel() const { return state_->minimum.load(); }

void LoggerFactory::SetSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<LogSink>>>(std::move(sinks));
  std::lock_guard lock(state_->mutex);
  state_->sinks = std::move(next);
}

void LoggerFactory::SetCategoryLevel(std::string category_prefix, LogLevel level) {
  std::lock_guard lock(state_->mutex);
  auto next = std::make_shared<std::vector<std::pair<std::string, LogLevel>>>(*state_->overrides);
  next->emplace_back(std::move(category_prefix), level);
  state_->overrides = std::move(next);
}

LogLevel LoggerFactory::EffectiveLevel(std::string_view category) const {
  std::shared_ptr<const std::vector<std::pair<std::string, LogLevel>>> overrides;
  {
    std::lock_guard lock(state_->mutex);
    overrides = state_->overrides;
  }
  LogLevel level = state_->minimum.load();
  size_t best = 0;
  for (const auto& [prefix, lvl] : *overrides) {
    if (category.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

void LoggerFactory::Dispatch(LogLevel level, std::string_view category, int event_id, std::string_view text) const {
  std::shared_ptr<const std::vector<std::shared_ptr<LogSink>>> sinks;
  {
    std::lock_guard lock(state_->mutex);
    sinks = state_->sinks;
  }
  for (const auto& sink : *sinks) sink->Write(level, category, event_id, text);
}

bool Logger::IsEnabled(LogLevel level) const {
  if (level == LogLevel::kNone) return false;
  LogLevel min = LoggerFactory::Instance().EffectiveLevel(category_);
  return min != LogLevel::kNone && level >= min;
}

void Logger::LogText(LogLevel level, int event_id, std::string_view text) const {
  if (!IsEnabled(level)) return;
  Emit(level, event_id, std::string(text));
}

void Logger::Emit(LogLevel level, int event_id, std::string text) const {
  LoggerFactory::Instance().Dispatch(level, category_, event_id, text);
}

}  // namespace drav
