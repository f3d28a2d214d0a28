#pragma once

// The name the person gave one recorded Codex session: Codex appends a line
// to session_index.jsonl in its home each time a thread is named, and the
// newest line for this session wins. An unchanged file (same length and
// write time) is not read again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/harness/harness_title_store.h"

namespace drav {

class CodexSessionIndexTitle final : public IHarnessTitleStore {
 public:
  static constexpr std::string_view kFileName = "session_index.jsonl";

  // A session id that is no GUID never finds a title.
  CodexSessionIndexTitle(std::string codex_home, std::string_view session_id);

  bool RecordsChangeTime() const override { return true; }
  // None without the file, or when it cannot be read (the next call tries
  // again).
  std::optional<StoreTitle> Read() const override;

  // The title of one line for a session (32 lower-case hex digits); none
  // for another session, a blank name or a line that is not such an object.
  static std::optional<StoreTitle> ParseLine(std::string_view line, std::string_view session_digits);

 private:
  std::string path_;
  std::optional<std::string> session_digits_;
  // Loop-only, like every store: the cache of the last scan.
  mutable std::optional<StoreTitle> cached_title_;
  mutable int64_t cached_length_ = -1;
  mutable int64_t cached_write_time_ns_ = 0;
};

}  // namespace drav
