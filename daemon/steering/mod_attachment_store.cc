#include "daemon/steering/mod_attachment_store.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/base/guid_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/recording/session_ids.h"
#include "daemon/steering/claude/mod_agent_ids.h"

namespace drav {
namespace {

// The hyphenated lower-case form of a GUID text in any standard notation.
std::optional<std::string> DispatchIdText(std::string_view text) {
  std::optional<std::string> digits = GuidDigitsAnyNotation(text);
  if (!digits) return std::nullopt;
  return HyphenatedGuid(*digits);
}

bool IsNonZero(const json::Guid& guid) { return guid != json::Guid{}; }

bool IsBlankOrNull(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text.substr(first, 4) == "null" &&
         text.find_first_not_of(" \t\r\n", first + 4) == std::string_view::npos;
}

// Keeps the entries `keep` accepts (its key possibly rewritten), counting
// the others in `dropped`.
template <typename T, typename Keep>
json::Map<T> KeepEntries(const json::Map<T>& source, Keep keep, size_t& dropped) {
  json::Map<T> kept;
  for (const auto& [key, value] : source) {
    if (std::optional<std::string> kept_key = keep(key, value)) {
      kept.Set(*kept_key, value);
    } else {
      ++dropped;
    }
  }
  return kept;
}

template <typename T, typename Keep>
std::vector<T> KeepElements(const std::vector<T>& source, Keep keep, size_t& dropped) {
  std::vector<T> kept;
  for (const T& value : source) {
    if (keep(value)) {
      kept.push_back(value);
    } else {
      ++dropped;
    }
  }
  return kept;
}

}  // namespace

ModAttachmentStore::ModAttachmentStore(std::string path, const Clock& clock, Logger logger)
    : path_(std::move(path)), clock_(clock), logger_(std::move(logger)) {}

bool ModAttachmentStore::IsValid(const ModAttachmentRecord& record) {
  if (!GuidDigitsAnyNotation(record.session_id) || record.process_key.empty()) return false;
  if (record.replaces_agent_id && !ModAgentIds::IsAgentId(*record.replaces_agent_id)) return false;
  return ModAgentIds::AgentIdOfSession(record.session_id) == record.agent_id;
}

bool ModAttachmentStore::IsValid(const ModHandover& handover) {
  return ModAgentIds::IsAgentId(handover.agent_id) && !handover.process_key.empty();
}

bool ModAttachmentStore::IsValid(const ModInputReport& report) {
  if (!IsNonZero(report.dispatch_id) || !ModAgentIds::IsAgentId(report.agent_id) || report.refusals < 0) return false;
  if (report.kind == ModInputReport::kLink) {
    return report.session_id && !report.session_id->empty() && report.row_uuid && IsNonZero(*report.row_uuid);
  }
  if (report.kind == ModInputReport::kRejected || report.kind == ModInputReport::kUnconfirmed) {
    return report.reason && !report.reason->empty();
  }
  return false;
}

ModAttachmentFile ModAttachmentStore::Unreadable(const std::string& why) const {
  std::string reason = why;
  // Set aside rather than left for the next save to overwrite: the queued
  // reports and open hand-overs it may still hold stay for a person to see.
  if (Result<std::string> aside = MoveAside(path_, clock_.UtcNow())) {
    reason += " (kept at " + *aside + ")";
  }
  logger_.Log(kLogUnreadable, path_, reason);
  return ModAttachmentFile::Empty();
}

ModAttachmentFile ModAttachmentStore::Load() const {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  if (!text) {
    if (IsMissingPath(text.error().system)) return ModAttachmentFile::Empty();
    return Unreadable(text.error().message);
  }
  if (IsBlankOrNull(*text)) return Unreadable("it holds nothing");
  Result<ModAttachmentFile> read = json::Read<ModAttachmentFile>(*text);
  if (!read) return Unreadable(read.error().message);

  size_t dropped = 0;
  ModAttachmentFile kept;
  kept.attachments =
      KeepElements(read->attachments, [](const ModAttachmentRecord& r) { return IsValid(r); }, dropped);
  kept.handed_over = KeepEntries(
      read->handed_over,
      [](const std::string& key, const ModHandover& value) -> std::optional<std::string> {
        if (!IsValid(value)) return std::nullopt;
        return DispatchIdText(key);
      },
      dropped);
  kept.reports = KeepElements(read->reports, [](const ModInputReport& r) { return IsValid(r); }, dropped);
  kept.replaced = KeepEntries(
      read->replaced,
      [](const std::string& key, const std::string& value) -> std::optional<std::string> {
        if (!ModAgentIds::IsAgentId(key) || value.empty()) return std::nullopt;
        return key;
      },
      dropped);
  kept.stopped = KeepElements(
      read->stopped, [](const ModStoppedPair& p) { return !p.session_id.empty() && !p.process_key.empty(); },
      dropped);
  kept.carried_from = KeepEntries(
      read->carried_from,
      [](const std::string& key, const std::string& value) -> std::optional<std::string> {
        if (!ModAgentIds::IsAgentId(key) || !ModAgentIds::IsAgentId(value)) return std::nullopt;
        return key;
      },
      dropped);
  for (const std::string& id : read->reported) {
    std::optional<std::string> dispatch = DispatchIdText(id);
    if (dispatch && *dispatch != json::Guid{}.ToString()) {
      kept.reported.push_back(std::move(*dispatch));
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) logger_.Log(kLogEntriesDropped, path_, dropped);
  return kept;
}

bool ModAttachmentStore::TrySave(const ModAttachmentFile& file) const {
  Result<std::string> text = json::Write(file);
  if (!text) {
    logger_.Log(kLogUnwritable, path_, text.error().message);
    return false;
  }
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory); !made) {
    logger_.Log(kLogUnwritable, path_, made.error().message);
    return false;
  }
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  if (Result<void> written = WriteFileAtomic(path_, *text, options); !written) {
    logger_.Log(kLogUnwritable, path_, written.error().message);
    return false;
  }
  return true;
}

}  // namespace drav
