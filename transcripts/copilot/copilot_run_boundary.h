#pragma once

// The runs of a Copilot CLI transcript: each "session.start" or
// "session.resume" line begins one, named by its top-level "id". A parked
// session end is matched to its run by these ids.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace drav {

struct CopilotRunBoundary {
  // The id of the file's last run line.
  std::optional<std::string> latest_id;
  std::set<std::string, std::less<>> ids;

  bool operator==(const CopilotRunBoundary&) const = default;

  // None for an empty path, a missing file or a failed read; a file without
  // run lines gives no ids.
  static std::optional<CopilotRunBoundary> Read(std::string_view path);
  // The run id of one line; none for any other line.
  static std::optional<std::string> RunIdOf(std::string_view line);
};

// Reads the transcript at `path` line by line (a trailing carriage return
// dropped), while its writer may go on appending; false when the file is
// missing or a read failed.
bool ForEachTranscriptLine(std::string_view path, const std::function<void(std::string_view line)>& each);

}  // namespace drav
