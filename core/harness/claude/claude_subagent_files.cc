#include "core/harness/claude/claude_subagent_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/disabled_sessions.h"

namespace drav {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptExtension = ".jsonl";

// The "<prefix>*.jsonl" files directly in `directory`, in listing order.
std::vector<std::string> FilesIn(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> files;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(kTranscriptExtension)) files.push_back(it->path().string());
  }
  if (error) return {};
  return files;
}

}  // namespace

std::string ClaudeSubagentFiles::DirectoryOf(std::string_view transcript_path) {
  std::string stem(transcript_path);
  const size_t dot = stem.rfind('.');
  const size_t slash = stem.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  return JoinPath(stem, "subagents");
}

std::vector<std::string> ClaudeSubagentFiles::Transcripts(std::string_view transcript_path) {
  return FilesIn(DirectoryOf(transcript_path), "agent-");
}

std::vector<std::string> ClaudeSubagentFiles::AllTranscripts(std::string_view transcript_path) {
  std::vector<std::string> files = FilesIn(DirectoryOf(transcript_path), "");
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> ClaudeSubagentFiles::SessionDirectoryOf(std::string_view subagent_path,
                                                                   std::string_view agent_id) {
  if (FileNamePart(subagent_path) != "agent-" + std::string(agent_id) + std::string(kTranscriptExtension)) {
    return std::nullopt;
  }
  const std::optional<std::string> subagents = DirectoryPart(subagent_path);
  if (!subagents || FileNamePart(*subagents) != "subagents") return std::nullopt;
  return DirectoryPart(*subagents);
}

std::optional<HandedTranscript> HandedTranscript::Locate(const std::string& path, std::string_view session_id,
                                                         const std::optional<std::string>& subagent_id,
                                                         const std::string& projects_root) {
  if (!IsAbsolutePath(path) || !path.ends_with(kTranscriptExtension)) return std::nullopt;
  Result<std::string> real = CanonicalPath::TryResolve(path);
  Result<std::string> real_root = CanonicalPath::TryResolve(projects_root);
  if (!real || !real_root) return std::nullopt;
  struct stat info{};
  if (::stat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;

  std::string session_name;
  std::string session_directory;
  if (subagent_id) {
    const std::optional<std::string> directory = ClaudeSubagentFiles::SessionDirectoryOf(*real, *subagent_id);
    if (!directory) return std::nullopt;
    session_directory = *directory;
    session_name = std::string(FileNamePart(*directory));
  } else {
    session_directory = *real;
    const std::string_view name = FileNamePart(*real);
    if (!name.ends_with(kTranscriptExtension)) return std::nullopt;
    session_name = std::string(name.substr(0, name.size() - kTranscriptExtension.size()));
  }
  if (!real->ends_with(kTranscriptExtension)) return std::nullopt;
  if (SessionIdNames::Canonical(session_name) != session_id) return std::nullopt;
  const std::optional<std::string> project = DirectoryPart(session_directory);
  if (!project || DirectoryPart(*project) != *real_root) return std::nullopt;
  return HandedTranscript{*real, *project};
}

}  // namespace drav
