#pragma once

// A flat, append-only transcript kept from a Mistral Vibe session store, so
// that the recorder can tail it like any other: one completed history entry
// per line, each written once, the newest new assistant message stamped
// with the usage growth. A ".source" file beside it names the store (and
// the model), so any later process finds the store from the path alone.
// Lives under <config>/mistral-vibe (0700, files 0600).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/fs/file_facts.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace drav {

struct MistralVibeSource {
  std::string store_dir;
  std::optional<std::string> model;
  bool operator==(const MistralVibeSource&) const = default;
};

// The total length and the latest modification time (ns since 1970) of the
// store's journal segments and CURRENT.
struct MistralVibeStoreSignature {
  int64_t length = 0;
  int64_t last_write_nanos = 0;
  bool operator==(const MistralVibeStoreSignature&) const = default;
};

// What the last sync of a live transcript signed, and how it found the
// files it signed: while the source file and the journal directory show the
// facts they had then, the source names the same store and the directory
// holds the same segments, so a refresh stats them and the signed files
// alone. Facts are kept only once settled (FileFacts::SettledAt).
struct MistralVibeSynced {
  MistralVibeStoreSignature signature;
  std::string source_path;
  std::optional<FileFacts> source_facts;
  MistralVibeSource source;
  std::string journal_path;
  std::optional<FileFacts> journal_facts;
  // Each segment the listing found and CURRENT, as full paths.
  std::vector<std::string> signed_paths;
};

// The last sync, by live transcript path.
using MistralVibeSignatures = std::map<std::string, MistralVibeSynced>;

struct MistralVibeLiveTranscript {
  // <config>/mistral-vibe/<session id>.jsonl; none for an id that is not a
  // plain file name, so that no id given from outside names a file
  // elsewhere.
  static std::optional<std::string> PathFor(const ConfigRoot& config, std::string_view session_id);
  // Writes the source file (failures ignored) and syncs once.
  static Result<MistralVibeSession> Follow(const std::string& store_dir, const std::string& live_path,
                                           const std::optional<std::string>& model);
  // None when the source file is missing, unreadable or its first line
  // empty.
  static std::optional<MistralVibeSource> SourceOf(const std::string& live_path);
  // Syncs when the store's signature changed since the last sync of
  // `live_path`; the store's subagents when it synced, else none. A sync
  // that read a half-written generation records no signature, so the next
  // call reads the store again.
  static Result<std::vector<MistralVibeSubagent>> Refresh(const std::string& live_path,
                                                          MistralVibeSignatures& signatures);
  // Appends the store's completed entries not in the file yet.
  static Result<MistralVibeSession> Sync(const std::string& store_dir, const std::string& live_path,
                                         const std::optional<std::string>& model);
  static Result<MistralVibeStoreSignature> StoreSignature(const std::string& store_dir);
  // A line's identity: its "id" string, else its text; none for a blank or
  // non-JSON line.
  static std::optional<std::string> EntryKey(std::string_view line);
};

}  // namespace drav
