#pragma once

// Reads and writes "steering-attachments.json", the attached-session state
// that survives a daemon restart. Reading is forgiving: an unreadable file
// is set aside (its bytes kept beside it) and the state starts empty;
// entries that miss what they need are dropped one by one. Writing replaces
// the file atomically, owner-only. Blocking: call it off the loop.

#include <string>

#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/steering/claude/mod_attachment_records.h"

namespace drav {

class ModAttachmentStore {
 public:
  static constexpr LogMessage kLogUnreadable{1721260406, LogLevel::kWarning, "LogUnreadable",
                                             "Steering state at {Path} can't be read, so it starts empty: {Why}"};
  static constexpr LogMessage kLogEntriesDropped{
      1611790603, LogLevel::kWarning, "LogEntriesDropped",
      "Steering state at {Path} had {Count} entries missing what they need; they were dropped"};
  static constexpr LogMessage kLogUnwritable{605388584, LogLevel::kWarning, "LogUnwritable",
                                             "Steering state at {Path} could not be saved: {Why}"};

  // `clock` stamps the name of a file set aside; it must outlive the store.
  ModAttachmentStore(std::string path, const Clock& clock, Logger logger);

  // Never fails: no file gives the empty state silently; an unreadable one
  // (or the JSON null) is set aside with a warning and gives the empty
  // state; invalid entries are dropped with one warning counting them.
  // Dispatch ids come back in their hyphenated lower-case form.
  ModAttachmentFile Load() const;
  // True when the file was written; false (logged) when it could not be,
  // leaving the previous file as it was.
  bool TrySave(const ModAttachmentFile& file) const;

  // The entry checks Load applies.
  static bool IsValid(const ModAttachmentRecord& record);
  static bool IsValid(const ModHandover& handover);
  static bool IsValid(const ModInputReport& report);

  const std::string& path() const { return path_; }

 private:
  ModAttachmentFile Unreadable(const std::string& why) const;

  std::string path_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
