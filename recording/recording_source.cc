#include "recording/recording_source.h"

namespace drav {

std::string RecordingSource::ToString() const {
  return "RecordingSource { SessionId = " + session_id + ", AgentId = " + agent_id.value_or("") +
         ", TranscriptPath = " + transcript_path + ", Vendor = " + vendor + ", Cwd = " + cwd + ", Key = " + Key() +
         " }";
}

}  // namespace drav
