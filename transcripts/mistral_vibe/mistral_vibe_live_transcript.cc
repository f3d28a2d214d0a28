#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/mistral_vibe/mistral_vibe_usage_stamp.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace mistral_vibe_live {
namespace {

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The lines of `text` at "\n", "\r\n" or "\r".
std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1));
  }
  return lines;
}

// Adds one file's length and time, `name` taken from `directory` (a
// listing's descriptor, or AT_FDCWD for a full path); a file gone since the
// listing is left out.
void AddToSignature(int directory, const char* name, MistralVibeStoreSignature& signature) {
  struct stat info {};
  if (::fstatat(directory, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return;
  signature.length += static_cast<int64_t>(info.st_size);
  const int64_t nanos = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  signature.last_write_nanos = std::max(signature.last_write_nanos, nanos);
}

struct DirectoryClose {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The signature of the journal segments `store_dir` holds and of CURRENT;
// with `paths`, each segment's path and CURRENT's are added to it. The
// segments are listed and stated through the listing's own descriptor, so
// that each costs one short look-up and no path of its own.
Result<MistralVibeStoreSignature> SignStore(const std::string& store_dir, std::vector<std::string>* paths) {
  MistralVibeStoreSignature signature;
  const std::string journal = store_dir + "/journal";
  const std::unique_ptr<DIR, DirectoryClose> listing(::opendir(journal.c_str()));
  if (!listing) {
    const int err = errno;
    if (!IsMissingPath(std::error_code(err, std::generic_category()))) {
      return Error::FromErrno(err, "Could not list", journal);
    }
  } else {
    const int directory = ::dirfd(listing.get());
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return Error::FromErrno(errno, "Could not list", journal);
        break;
      }
      if (std::string_view(entry->d_name).ends_with(".jsonl")) {
        AddToSignature(directory, entry->d_name, signature);
        if (paths != nullptr) paths->push_back(journal + "/" + entry->d_name);
      }
    }
  }
  std::string current = store_dir + "/CURRENT";
  AddToSignature(AT_FDCWD, current.c_str(), signature);
  if (paths != nullptr) paths->push_back(std::move(current));
  return signature;
}

// The signature of files listed before, each looked up by its path.
MistralVibeStoreSignature SignPaths(const std::vector<std::string>& paths) {
  MistralVibeStoreSignature signature;
  for (const std::string& path : paths) AddToSignature(AT_FDCWD, path.c_str(), signature);
  return signature;
}

}  // namespace
}  // namespace mistral_vibe_live

std::optional<std::string> MistralVibeLiveTranscript::PathFor(const ConfigRoot& config, std::string_view session_id) {
  const std::string name = std::string(session_id) + ".jsonl";
  if (!IsPlainFileName(session_id) || !IsPlainFileName(name)) return std::nullopt;
  return config.Path({"mistral-vibe", name});
}

std::optional<MistralVibeSource> MistralVibeLiveTranscript::SourceOf(const std::string& live_path) {
  auto text = SharedFileText::ReadAllTextShared(live_path + ".source", std::nullopt, /*follow_links=*/false);
  if (!text) return std::nullopt;
  const auto lines = mistral_vibe_live::TextLines(*text);
  if (lines.empty() || lines[0].empty()) return std::nullopt;
  MistralVibeSource source{std::string(lines[0]), std::nullopt};
  if (lines.size() > 1 && !lines[1].empty()) source.model = std::string(lines[1]);
  return source;
}

Result<MistralVibeSession> MistralVibeLiveTranscript::Follow(const std::string& store_dir, const std::string& live_path,
                                                             const std::optional<std::string>& model) {
  // Failures here are not the sync's: the sync then reports its own.
  if (OwnerOnlyDirectory::Ensure(mistral_vibe_live::ParentOf(live_path))) {
    (void)WriteFileAtomic(live_path + ".source", store_dir + "\n" + model.value_or("") + "\n",
                          AtomicWriteOptions{.mode = kOwnerOnlyFileMode});
  }
  return Sync(store_dir, live_path, model);
}

std::optional<std::string> MistralVibeLiveTranscript::EntryKey(std::string_view line) {
  if (TrimAscii(line).empty()) return std::nullopt;
  auto document = JsonDocument::View(line);
  if (!document) return std::nullopt;
  if (auto id = JsonElementExtensions::Str(document->Root(), "id")) return id;
  return std::string(line);
}

Result<MistralVibeSession> MistralVibeLiveTranscript::Sync(const std::string& store_dir, const std::string& live_path,
                                                           const std::optional<std::string>& model) {
  auto session = MistralVibeUnifiedStore::Read(store_dir);
  if (!session) return session.error();
  if (session->lines.empty() && IsExistingPath(live_path)) return session;
  if (auto made = OwnerOnlyDirectory::Ensure(mistral_vibe_live::ParentOf(live_path)); !made) return made.error();

  // A link planted at the path is refused, never followed.
  std::string existing;
  if (auto text = SharedFileText::ReadAllBytesShared(live_path, std::nullopt, /*follow_links=*/false)) {
    existing = std::move(*text);
  } else if (!text.error().Is(ErrorReason::kNotFound)) {
    return text.error();
  }
  std::set<std::string> keys;
  std::vector<std::string> old_lines;
  for (std::string_view line : mistral_vibe_live::TextLines(existing)) {
    if (auto key = EntryKey(line)) keys.insert(std::move(*key));
    if (line.find("dravUsage") != std::string_view::npos) old_lines.emplace_back(line);
  }
  std::vector<std::string> fresh;
  for (std::string& line : session->lines) {
    auto key = EntryKey(line);
    if (key && keys.insert(std::move(*key)).second) fresh.push_back(line);
  }
  fresh = MistralVibeUsageStamp::Apply(std::move(fresh), MistralVibeUsageStamp::LastStamped(old_lines), session->usage,
                                       model.value_or(""));
  std::string data;
  // An earlier append cut short leaves no line feed: the next entry must not
  // join its line.
  if (!fresh.empty() && !existing.empty() && existing.back() != '\n') data += '\n';
  for (const std::string& line : fresh) {
    data += line;
    data += '\n';
  }
  if (auto appended = AppendToFile(live_path, data, AppendOptions{.create_mode = kOwnerOnlyFileMode}); !appended) {
    return appended.error();
  }
  return session;
}

Result<MistralVibeStoreSignature> MistralVibeLiveTranscript::StoreSignature(const std::string& store_dir) {
  return mistral_vibe_live::SignStore(store_dir, nullptr);
}

Result<std::vector<MistralVibeSubagent>> MistralVibeLiveTranscript::Refresh(const std::string& live_path,
                                                                            MistralVibeSignatures& signatures) {
  // Looked at before every drain. While the source file and the journal
  // directory are as the last sync found them, the refresh stats them and
  // the signed files alone; what it has to read again (the facts of either
  // not settled then, or changed since) it keeps for the next.
  const auto known = signatures.find(live_path);
  MistralVibeSynced* const last = known != signatures.end() ? &known->second : nullptr;
  MistralVibeSynced fresh;
  const bool source_kept = last != nullptr && last->source_facts &&
                           FileFactsAt(last->source_path, /*follow_links=*/false) == last->source_facts;
  if (!source_kept) {
    fresh.source_path = live_path + ".source";
    const auto looked = SystemClock().UtcNow();
    fresh.source_facts = FileFactsAt(fresh.source_path, /*follow_links=*/false);
    auto source = SourceOf(live_path);
    if (!source) return std::vector<MistralVibeSubagent>{};
    fresh.source = std::move(*source);
    if (fresh.source_facts && !fresh.source_facts->SettledAt(looked)) fresh.source_facts.reset();
  }
  const MistralVibeSource& source = source_kept ? last->source : fresh.source;
  // The signature first: an unchanged one ends the refresh whether or not
  // the store is there (a missing store signs as nothing), so the common
  // case looks the directory up no more than the listing does.
  const bool listing_kept = last != nullptr && last->journal_facts && last->source.store_dir == source.store_dir &&
                            FileFactsAt(last->journal_path) == last->journal_facts;
  Result<MistralVibeStoreSignature> signature = MistralVibeStoreSignature{};
  if (listing_kept) {
    signature = mistral_vibe_live::SignPaths(last->signed_paths);
  } else {
    fresh.journal_path = source.store_dir + "/journal";
    const auto looked = SystemClock().UtcNow();
    fresh.journal_facts = FileFactsAt(fresh.journal_path);
    signature = mistral_vibe_live::SignStore(source.store_dir, &fresh.signed_paths);
    if (!signature || (fresh.journal_facts && !fresh.journal_facts->SettledAt(looked))) fresh.journal_facts.reset();
  }
  // Called last: `source` may be the fresh one.
  const auto remember = [&](MistralVibeSynced& synced) {
    if (!source_kept) {
      synced.source_path = std::move(fresh.source_path);
      synced.source_facts = fresh.source_facts;
      synced.source = std::move(fresh.source);
    }
    if (!listing_kept) {
      synced.journal_path = std::move(fresh.journal_path);
      synced.journal_facts = fresh.journal_facts;
      synced.signed_paths = std::move(fresh.signed_paths);
    }
  };
  if (signature && last != nullptr && last->signature == *signature) {
    if (!source_kept || !listing_kept) remember(*last);
    return std::vector<MistralVibeSubagent>{};
  }
  if (!IsExistingDirectory(source.store_dir)) return std::vector<MistralVibeSubagent>{};
  if (!signature) return signature.error();
  auto session = Sync(source.store_dir, live_path, source.model);
  if (!session) return session.error();
  if (!session->generation_failed) {
    MistralVibeSynced& synced = signatures[live_path];
    synced.signature = *signature;
    remember(synced);
  }
  return std::move(session->subagents);
}

}  // namespace drav
