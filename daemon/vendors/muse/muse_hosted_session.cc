/*
 * Builds the compact JSON bodies of the session start and end events and finds the session log
 * that belongs to an agent. The locator prefers the descriptor its caller passes in; failing that,
 * it lists the marker directory, matches the agent id stored in a marker and asks the paths object
 * for that session's log. Both routes return the session id as bare digits, not in the
 * descriptor's hyphenated form. No result is kept between calls, so each lookup reads the file
 * system again.
 */
#include "daemon/vendors/muse/muse_hosted_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "core/base/guid_text.h"
#include "core/harness/muse/muse_paths.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "transcripts/muse/muse_hosted_session_marker.h"

namespace drav {
namespace {

void MuseMember(json::Writer& w, std::string_view name, std::string_view value) {
  w.PlainName(name);
  w.String(value);
}

// Follows symbolic links, so a link to a regular file counts; a directory or a failed call gives
// false.
bool MuseIsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The "*.json" names of `directory`, in listing order; none when it cannot
// be read.
std::optional<std::vector<std::string>> MuseJsonNames(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The size test drops a file named just ".json", whose stem would be empty.
    if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::string MuseHookPayloads::SessionStart(const MuseSessionDescriptor& session, std::string_view cwd) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  MuseMember(w, "hook_event_name", "SessionStart");
  MuseMember(w, "source", "startup");
  MuseMember(w, "session_id", session.session_id);
  MuseMember(w, "cwd", cwd);
  MuseMember(w, "transcript_path", session.log_path);
  // The key is written even without a model, as null, so readers of the start event can rely on
  // its presence.
  w.PlainName("model");
  if (session.model_id) {
    w.String(*session.model_id);
  } else {
    w.Null();
  }
  MuseMember(w, "permission_mode", "default");
  MuseMember(w, "model_provider", "meta");
  w.EndObject();
  return std::string(w.text());
}

std::string MuseHookPayloads::SessionEnd(const MuseSessionDescriptor& session, std::string_view cwd) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  MuseMember(w, "hook_event_name", "SessionEnd");
  MuseMember(w, "reason", "other");
  MuseMember(w, "session_id", session.session_id);
  MuseMember(w, "cwd", cwd);
  MuseMember(w, "transcript_path", session.log_path);
  w.EndObject();
  return std::string(w.text());
}

std::optional<MuseSessionLocation> MuseHostedSessionLocator::TryLocate(
    std::string_view home, const MusePaths& paths, std::string_view agent_id, std::chrono::year_month_day today,
    const std::optional<MuseSessionDescriptor>& session) {
  // Falls through to the markers when the id is not a GUID or the log is not on disk.
  if (session) {
    const std::optional<std::string> digits = GuidDigits(session->session_id);
    if (digits && MuseIsFile(session->log_path)) return MuseSessionLocation{*digits, session->log_path};
  }
  const std::string directory = MuseHostedSessionMarker::DirectoryFor(home);
  const std::optional<std::vector<std::string>> names = MuseJsonNames(directory);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    const std::optional<std::string> digits = GuidDigits(std::string_view(name).substr(0, name.size() - 5));
    if (!digits) continue;
    // Rebuilt from the digits so that the marker and the log are looked up under one spelling.
    const std::string hyphenated = HyphenatedGuid(*digits);
    const std::optional<MuseHostedSessionMarker> marker = MuseHostedSessionMarker::TryRead(home, hyphenated);
    if (!marker || marker->agent_id != agent_id) continue;
    // A matching marker without a log does not end the search, as a later one may name the same
    // agent.
    if (std::optional<std::string> log = paths.ResolveSessionLog(hyphenated, today)) {
      return MuseSessionLocation{*digits, *log};
    }
  }
  return std::nullopt;
}

}  // namespace drav
