#pragma once

// The facts of a Kiro session's metadata file (<session>.json beside its
// transcript) that the recorder reads, and the title the user gave the
// session there offered as a harness title store.

#include <optional>
#include <string>

#include "core/harness/harness_title_store.h"
#include "core/json/values.h"

namespace drav {

struct KiroSessionMeta {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<json::DateTimeOffset> created_at;
  std::optional<json::DateTimeOffset> updated_at;
  bool operator==(const KiroSessionMeta&) const = default;

  // None for a missing or unreadable file, text that is no JSON object, or
  // a member of another kind where a string belongs.
  static std::optional<KiroSessionMeta> TryRead(const std::string& path);
  static std::optional<json::DateTimeOffset> ParseTimestamp(const std::optional<std::string>& text);
};

class KiroSessionTitle final : public IHarnessTitleStore {
 public:
  explicit KiroSessionTitle(std::string metadata_path) : metadata_path_(std::move(metadata_path)) {}

  bool RecordsChangeTime() const override { return false; }
  // The metadata's non-blank title, trimmed, of the "auto" kind.
  std::optional<StoreTitle> Read() const override;

 private:
  std::string metadata_path_;
};

}  // namespace drav
