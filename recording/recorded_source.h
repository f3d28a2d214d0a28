#pragma once

// One transcript the daemon's recorder records: whose it is, where it is and
// how to treat it.

#include <optional>
#include <string>

#include "core/process/process_start_token.h"
#include "recording/recording_source.h"

namespace drav {

struct RecordedSource {
  // The hosted agent that writes the transcript; empty for a terminal
  // session that the daemon only watches.
  std::string agent_id;
  std::string session_id;  // canonical
  std::optional<std::string> subagent_id;
  std::string transcript_path;
  std::string vendor;
  std::optional<std::string> cwd;
  // The process that writes the transcript, when the recorder watches it:
  // its start token tells a live writer from a reused pid.
  std::optional<ProcessIncarnation> process;
  bool skip_title = false;
  bool drained = false;

  // What the transcript recorder of this entry records: the subagent's id
  // is the recording's agent id.
  RecordingSource Recording() const {
    return RecordingSource{session_id, subagent_id, transcript_path, vendor, cwd.value_or("")};
  }

  // The key the daemon's list of recorded sources is kept by.
  std::string Key() const { return Recording().Key(); }
  bool IsTerminal() const { return agent_id.empty(); }

  bool operator==(const RecordedSource&) const = default;
};

}  // namespace drav
