#pragma once

// The transcript sources the daemon records now, kept in
// "recording-sources.json" in its state directory so that a daemon started
// again (also after a hard kill) can restore or settle them. The map is the
// truth once read; the file follows it, written whole and atomically (0600)
// after every change. Only whole entries are read back: a session id, a
// transcript path and a vendor, and an agent id or a writer process with its
// start token.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "recording/recorded_source.h"

namespace drav {

class RecordedSourceList {
 public:
  static constexpr char kFileName[] = "recording-sources.json";

  // Touches no file. `clock` (for the name of a file set aside) outlives it.
  RecordedSourceList(std::string state_directory, const Clock& clock, Logger logger);

  const std::string& Path() const { return path_; }

  std::vector<RecordedSource> Load();
  // Adds or replaces the entry of `source.Key()`; true when the file now
  // holds it. A failed write puts the list back as it was.
  bool TryAdd(const RecordedSource& source);
  // Removes the entry of `key`; writes when it was there, or when the last
  // write failed (so a removal repairs the file).
  void Remove(const std::string& key);

  // The file's JSON text of `sources`, and the whole entries of a file's
  // text (none when it cannot be read).
  static std::string Serialize(const std::vector<RecordedSource>& sources);
  static Result<std::vector<RecordedSource>> Parse(std::string_view text);

 private:
  void ReadOnce();
  bool Write();

  std::string state_directory_;
  std::string path_;
  const Clock& clock_;
  Logger logger_;
  std::mutex mutex_;
  std::map<std::string, RecordedSource> entries_;
  bool loaded_ = false;
  bool dirty_ = false;
  // The file could not be read: it is set aside before the first write
  // replaces it, so a hard-killed daemon's sources stay recoverable.
  bool unreadable_ = false;
};

}  // namespace drav
