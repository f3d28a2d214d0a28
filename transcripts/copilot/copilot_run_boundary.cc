/*
 * Streams a transcript in fixed-size chunks and collects the run ids found in it. Read hands each
 * line to RunIdOf and keeps both the set of ids and the last one, so a repeated id appears once in
 * the set yet still becomes the latest.
 */
#include "transcripts/copilot/copilot_run_boundary.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

constexpr size_t kCopilotLineChunkBytes = 64 * 1024;

}  // namespace

bool ForEachTranscriptLine(std::string_view path, const std::function<void(std::string_view line)>& each) {
  if (path.empty()) return false;
  Result<UniqueFd> fd = OpenRegularFileForRead(std::string(path));
  if (!fd) return false;
  std::string pending;
  std::vector<char> chunk(kCopilotLineChunkBytes);
  // The view points into `pending` and is valid just during the call; a callback that keeps the
  // line must copy it.
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  };
  for (;;) {
    const ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Lines already handed out are not taken back, so callers must discard what they gathered
      // when this returns false.
      return false;
    }
    if (got == 0) break;
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      emit(std::string_view(pending).substr(start, end - start));
    }
    // Keeps the unfinished tail, so a line split between two chunks is completed by the next read.
    pending.erase(0, start);
  }
  // A last line without a newline is delivered too, and may be half written.
  if (!pending.empty()) emit(pending);
  return true;
}

std::optional<std::string> CopilotRunBoundary::RunIdOf(std::string_view line) {
  // Cheap filter before parsing; the quoted words may also occur deeper in a line, hence the type
  // check below.
  if (line.find("\"session.start\"") == std::string_view::npos &&
      line.find("\"session.resume\"") == std::string_view::npos) {
    return std::nullopt;
  }
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return std::nullopt;
  const json::JsonElement* type = root->Find("type");
  if (type == nullptr) return std::nullopt;
  const std::optional<std::string> kind = json::StringOf(*type);
  if (kind != "session.start" && kind != "session.resume") return std::nullopt;
  const json::JsonElement* id = root->Find("id");
  return id == nullptr ? std::nullopt : json::StringOf(*id);
}

std::optional<CopilotRunBoundary> CopilotRunBoundary::Read(std::string_view path) {
  CopilotRunBoundary boundary;
  const bool read = ForEachTranscriptLine(path, [&](std::string_view line) {
    if (std::optional<std::string> id = RunIdOf(line)) {
      boundary.ids.insert(*id);
      boundary.latest_id = std::move(id);
    }
  });
  if (!read) return std::nullopt;
  return boundary;
}

}  // namespace drav
