#pragma once

// What one transcript recorder records, and what the owner of the recorder
// host gives every recorder for one attempt.

#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log.h"

namespace drav {

class Clock;
class CursorMarkers;
class IRecorderHousekeeping;
class TranscriptRoots;

struct RecordingSource {
  std::string session_id;
  std::optional<std::string> agent_id;  // a subagent's transcript only
  std::string transcript_path;
  std::string vendor;
  std::string cwd;

  // The name by which the recorder host, the claim files and the server's
  // stop requests know the source: the session id, or the session id, "-"
  // and the agent id (an empty agent id leaves the trailing "-").
  std::string Key() const { return agent_id ? session_id + "-" + *agent_id : session_id; }

  // "RecordingSource { SessionId = ..., AgentId = ..., TranscriptPath = ...,
  // Vendor = ..., Cwd = ..., Key = ... }"; an absent value prints as nothing.
  std::string ToString() const;

  bool operator==(const RecordingSource&) const = default;
};

// The recorder's log. Its lines are the declared messages of the recorder's
// table (recording/recorder_log.h), logged with Log(message, arguments...);
// a log that keeps levels writes each at its message's level.
class RecorderLog {
 public:
  virtual ~RecorderLog() = default;
  virtual void Write(std::string_view line) = 0;
  // A line about lines that will not be sent: by default an ordinary one.
  virtual void Warn(std::string_view line) { Write(line); }
  // One declared message with its placeholders filled; by default a warning
  // or worse is a Warn line and anything else a Write line.
  virtual void Entry(const LogMessage& message, std::string_view text) {
    if (message.level >= LogLevel::kWarning) {
      Warn(text);
    } else {
      Write(text);
    }
  }

  template <typename... Args>
  void Log(const LogMessage& message, const Args&... args) {
    Entry(message, FormatLogTemplate(message.text_template, fmt::make_format_args(args...)));
  }
};

// The owner's liveness beat.
class RecorderBeat {
 public:
  virtual ~RecorderBeat() = default;
  virtual void Beat() = 0;
};

// The server recorded to.
struct RecorderServer {
  std::optional<std::string> url;
  std::string config_root;
  bool operator==(const RecorderServer&) const = default;
};

// Every member is the owner's object, compared by identity; ContextFor always sets the housekeeping, the clock
// and the Cursor markers.
struct RecorderContext {
  const RecorderServer* server = nullptr;  // none: no server URL or configuration root
  IRecorderHousekeeping* housekeeping = nullptr;
  const Clock* redaction_clock = nullptr;
  RecorderLog* log = nullptr;    // none: the recorder's lines are not logged
  RecorderBeat* beat = nullptr;  // none until the host gives the attempt's own beat
  // Where the vendors keep their transcripts: a recorder reads nothing
  // elsewhere, and without roots it reads nothing at all.
  const TranscriptRoots* transcript_roots = nullptr;
  // The owner's one set of Cursor markers, shared by all its recorders: a
  // session quarantined by one stays quarantined for the others.
  CursorMarkers* cursor_markers = nullptr;
  bool operator==(const RecorderContext&) const = default;
};

}  // namespace drav
