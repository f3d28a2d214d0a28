#pragma once

// Collects every log entry for a test, replacing the process's sinks while
// it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log.h"

namespace drav::testing_support {

class CapturedLog {
 public:
  struct Entry {
    LogLevel level;
    std::string category;
    int event_id;
    std::string text;
  };

  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Entry> Entries() const;
  std::vector<std::string> Texts() const;
  bool Contains(std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  LogLevel previous_level_;
};

}  // namespace drav::testing_support
