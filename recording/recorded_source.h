#pragma once

// One transcript the daemon's recorder records: whose it is, where it is and
// how to treat it.

#include <optional>
#include <string>

#include "recording/recording_source.h"

namespace drav {

struct RecordedSource {
  std::string agent_id;
  std::string session_id;  // canonical
  std::optional<std::string> subagent_id;
  std::string transcript_path;
  std::string vendor;
  std::optional<std::string> cwd;
  // The process that writes the transcript, when the recorder watches it.
  std::optional<int> pid;
  bool skip_title = false;
  bool drained = false;

  // What the transcript recorder of this entry records: the subagent's id
  // is the recording's agent id.
  RecordingSource Recording() const {
    return RecordingSource{session_id, subagent_id, transcript_path, vendor, cwd.value_or("")};
  }

  bool operator==(const RecordedSource&) const = default;
};

}  // namespace drav
