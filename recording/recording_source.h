#pragma once

// What one transcript recorder records, and what the owner of the recorder
// host gives every recorder for one attempt.

#include <optional>
#include <string>
#include <string_view>

#include "core/fs/atomic_write.h"
#include "core/logging/log.h"

namespace drav {

class Clock;
class IRecorderHousekeeping;
class TranscriptRoots;
struct VendorReadingInputs;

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

// The owner's objects a recorder works with; each outlives the recorder.
struct RecorderContext {
  const RecorderServer& server;
  IRecorderHousekeeping& housekeeping;
  const Clock& redaction_clock;
  RecorderLog& log;
  // The recorder's liveness: under a host, the attempt's own beat.
  RecorderBeat& beat;
  // Where the vendors keep their transcripts: a recorder reads nothing
  // elsewhere.
  const TranscriptRoots& transcript_roots;
  // What the vendors' drain steps read beside their transcripts.
  const VendorReadingInputs& vendor_inputs;
  // What the recorder's spool, numbering and markers are written through.
  AtomicWriteCalls& writes;
};

}  // namespace drav
