#include "daemon/recording/copilot/copilot_span_close.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "core/base/round_trip_time.h"
#include "core/fs/atomic_write.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/http/server_identity.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/logging/stderr_lines.h"

namespace drav {

namespace {

// Markers are small; anything larger is not one of ours.
constexpr size_t kSpanCloseMarkerMaxBytes = size_t{8} << 20;

bool EndsWithSpanCloseSuffix(std::string_view name) {
  return name.size() > CopilotSpanClose::kSuffix.size() &&
         name.substr(name.size() - CopilotSpanClose::kSuffix.size()) == CopilotSpanClose::kSuffix;
}

}  // namespace

CopilotSpanClose::CopilotSpanClose(const Clock& clock, ConfigRoot root, std::string server_url,
                                   IWorkspaceSessionEnd& spans, AtomicWriteCalls& writes)
    : clock_(clock),
      server_url_(std::move(server_url)),
      spans_(spans),
      watchers_(WatcherPaths::FromEnvironment(root)),
      hooks_(root, clock, server_url_.empty() ? std::nullopt : std::optional<std::string>(server_url_), writes) {}

std::optional<std::string> CopilotSpanClose::FileFor(std::string_view session) const {
  return watchers_.FileFor(session, kSuffix);
}

void CopilotSpanClose::TryDelete(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  WriteStderrLine("[drav] could not delete " + path + ": " + std::strerror(errno));
}

std::optional<std::string> CopilotSpanClose::SessionOf(std::string_view body) {
  Result<json::JsonObject> root = json::ParseObject(body);
  if (!root) return std::nullopt;
  const json::JsonElement* id = root->Find("session_id");
  return id == nullptr ? std::nullopt : json::StringOf(*id);
}

bool CopilotSpanClose::Write(std::string_view session, const CopilotSpanCloseMarker& marker) const {
  std::optional<std::string> path = FileFor(session);
  if (!path) return false;
  if (!OwnerOnlyDirectory::CreateMissing(watchers_.directory)) return false;
  Result<std::string> text = json::Write(marker);
  if (!text) return false;
  return WriteFileAtomic(*path, *text, {.mode = kOwnerOnlyFileMode}).has_value();
}

bool CopilotSpanClose::Record(std::string_view session, std::string_view end_body,
                              const std::optional<std::string>& run_id) const {
  return Write(session, CopilotSpanCloseMarker{.server = server_url_,
                                               .end = std::string(end_body),
                                               .delivered = false,
                                               .recorded_at = FormatRoundTripUtc(clock_.UtcNow()),
                                               .run_id = run_id});
}

std::optional<std::string> CopilotSpanClose::ReadText(std::string_view session) const {
  std::optional<std::string> path = FileFor(session);
  if (!path) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kSpanCloseMarkerMaxBytes, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<CopilotSpanCloseMarker> CopilotSpanClose::Read(std::string_view session) const {
  std::optional<std::string> text = ReadText(session);
  if (!text) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) {
    WriteStderrLine("[drav] dropping unreadable span-close marker for " + std::string(session));
    TryDelete(*FileFor(session));
    return std::nullopt;
  }
  // Members of another kind count as absent.
  CopilotSpanCloseMarker marker;
  auto string_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::JsonElement* value = root->Find(name);
    return value == nullptr ? std::nullopt : json::StringOf(*value);
  };
  marker.server = string_of("server").value_or("");
  marker.end = string_of("end").value_or("");
  marker.recorded_at = string_of("recorded_at").value_or("");
  marker.run_id = string_of("run_id");
  if (const json::JsonElement* delivered = root->Find("delivered")) {
    marker.delivered = json::BoolOf(*delivered).value_or(false);
  }
  return marker;
}

bool CopilotSpanClose::NoteOutcome(std::string_view route, std::string_view body, DrainOutcome outcome) const {
  if (route != kRoute || outcome == DrainOutcome::kTransientStop) return true;
  std::optional<std::string> session = SessionOf(body);
  if (!session) return true;
  std::optional<CopilotSpanCloseMarker> marker = Read(*session);
  if (!marker || marker->end != body) return true;
  if (outcome == DrainOutcome::kDelivered) {
    marker->delivered = true;
    return Write(*session, *marker);
  }
  TryDelete(*FileFor(*session));
  return true;
}

void CopilotSpanClose::Resolve(std::string_view session, std::string_view body) const {
  std::optional<CopilotSpanCloseMarker> marker = Read(session);
  if (marker && !marker->delivered && marker->end == body) TryDelete(*FileFor(session));
}

std::vector<std::string> CopilotSpanClose::Pending() const {
  std::vector<std::string> sessions;
  DIR* dir = ::opendir(watchers_.directory.c_str());
  if (dir == nullptr) return sessions;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (EndsWithSpanCloseSuffix(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    std::string session = name.substr(0, name.size() - kSuffix.size());
    std::optional<CopilotSpanCloseMarker> marker = Read(session);
    if (marker && ServerIdentity::SameServer(marker->server, server_url_)) sessions.push_back(std::move(session));
  }
  return sessions;
}

boost::asio::awaitable<bool> CopilotSpanClose::CloseOneAsync(const std::string& session) {
  std::optional<CopilotSpanCloseMarker> marker = Read(session);
  if (!marker) co_return false;
  const std::string path = *FileFor(session);
  if (marker->delivered) {
    const std::optional<std::string> snapshot = ReadText(session);
    WorkspaceRunCutoff cutoff{.run_id = marker->run_id, .opened_by = json::DateTimeOffset::Parse(marker->recorded_at)};
    if (!co_await spans_.EndSessionAsync(session, std::move(cutoff))) co_return false;
    // A newer end recorded meanwhile keeps its marker.
    if (!snapshot || ReadText(session) != snapshot) co_return false;
    TryDelete(path);
    co_return true;
  }
  struct stat st;
  if (hooks_.HasBacklog(session) || ::stat(path.c_str(), &st) != 0) co_return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (clock_.UtcNow() - written > kUndeliveredAge) TryDelete(path);
  co_return false;
}

boost::asio::awaitable<int> CopilotSpanClose::CloseDueAsync(std::optional<std::chrono::nanoseconds> budget,
                                                            CancelToken cancel) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  int closed = 0;
  for (const std::string& session : Pending()) {
    if (cancel.IsCancelled()) break;
    if (budget && clock_.SteadyNow() - start >= *budget) break;
    // One session's failure leaves the others to this pass.
    try {
      if (co_await CloseOneAsync(session)) ++closed;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& failure) {
      WriteStderrLine("[drav] span close of " + session + " failed: " + failure.what());
    }
  }
  co_return closed;
}

boost::asio::awaitable<Result<void>> CopilotSpanClose::SpoolDueAsync(CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_await CloseDueAsync(kPassBudget, cancel);
  co_return Result<void>();
}

}  // namespace drav
