/*
 * Swaps the process-wide logger's sinks for one that stores copies of entries, and gives the sinks
 * up again on destruction. Texts and Contains work on the snapshot that Entries takes under the
 * sink's lock, so threads may go on logging meanwhile.
 */
#include "tests/support/captured_log.h"

namespace drav::testing_support {

class CapturedLog::Sink final : public LogSink {
 public:
  void Write(LogLevel level, std::string_view category, int event_id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    // The views are copied into strings, as the text they point to may be gone once Write returns.
    entries_.push_back({level, std::string(category), event_id, std::string(text)});
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

CapturedLog::CapturedLog()
    : sink_(std::make_shared<Sink>()), previous_level_(LoggerFactory::Instance().MinimumLevel()) {
  // At the lowest level, entries a test looks for are not filtered out beforehand.
  LoggerFactory::Instance().SetMinimumLevel(LogLevel::kTrace);
  LoggerFactory::Instance().SetSinks({sink_});
}

CapturedLog::~CapturedLog() {
  // Leaves an empty sink list; only the level was saved to be put back.
  LoggerFactory::Instance().SetSinks({});
  LoggerFactory::Instance().SetMinimumLevel(previous_level_);
}

std::vector<CapturedLog::Entry> CapturedLog::Entries() const { return sink_->Entries(); }

std::vector<std::string> CapturedLog::Texts() const {
  std::vector<std::string> texts;
  for (const auto& entry : Entries()) texts.push_back(entry.text);
  return texts;
}

bool CapturedLog::Contains(std::string_view fragment) const {
  for (const auto& entry : Entries()) {
    if (entry.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace drav::testing_support
