/*
 * Reads a Kiro session's metadata JSON into a KiroSessionMeta and offers its title as a
 * StoreTitle. TryRead is strict about kinds and lenient about absence: a missing or null member
 * leaves its field empty, while a member of the wrong kind rejects the whole file. Read goes
 * through TryRead on each call and keeps nothing in between, so a changed title shows at the next
 * call.
 */
#include "recording/kiro/kiro_session_title.h"

#include <filesystem>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

// The member as a string: none when absent or null; false when it is of
// another kind.
bool KiroMetaString(const JsonNode& object, std::string_view name, std::optional<std::string>& out) {
  const std::optional<JsonNode> member = JsonElementExtensions::Prop(object, name);
  if (!member || member->kind() == JsonNode::Kind::kNull) return true;
  if (member->kind() != JsonNode::Kind::kString) return false;
  out = member->StringValue();
  return true;
}

// The next object on the model's path: none when absent or null; false
// when it is of another kind.
bool KiroMetaStep(const JsonNode& object, std::string_view name, std::optional<JsonNode>& out) {
  const std::optional<JsonNode> member = JsonElementExtensions::Prop(object, name);
  if (!member || member->kind() == JsonNode::Kind::kNull) return true;
  if (member->kind() != JsonNode::Kind::kObject) return false;
  out = member;
  return true;
}

}  // namespace

std::optional<json::DateTimeOffset> KiroSessionMeta::ParseTimestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json::DateTimeOffset::Parse(*text);
}

std::optional<KiroSessionMeta> KiroSessionMeta::TryRead(const std::string& path) {
  std::error_code error;
  // The error_code overload keeps a failed status query from throwing; it then counts as no file.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<JsonDocument> parsed = JsonDocument::View(*text);
  if (!parsed || parsed->Root().kind() != JsonNode::Kind::kObject) return std::nullopt;
  const JsonNode root = parsed->Root();
  KiroSessionMeta meta;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  // One wrong kind costs the whole result: {"title":"A","cwd":5} gives none, not the title alone.
  if (!KiroMetaString(root, "cwd", meta.cwd) || !KiroMetaString(root, "title", meta.title) ||
      !KiroMetaString(root, "created_at", created_at) || !KiroMetaString(root, "updated_at", updated_at)) {
    return std::nullopt;
  }
  std::optional<JsonNode> state;
  std::optional<JsonNode> models;
  std::optional<JsonNode> info;
  // Each further step runs only when the one before found an object. With "session_state":null the
  // walk stops, model stays empty and the rest is kept; with "session_state":"x" the file is
  // rejected.
  if (!KiroMetaStep(root, "session_state", state)) return std::nullopt;
  if (state && !KiroMetaStep(*state, "rts_model_state", models)) return std::nullopt;
  if (models && !KiroMetaStep(*models, "model_info", info)) return std::nullopt;
  if (info && !KiroMetaString(*info, "model_id", meta.model)) return std::nullopt;
  // Unlike a wrong kind, a string that does not parse as a timestamp does not reject the file.
  meta.created_at = ParseTimestamp(created_at);
  meta.updated_at = ParseTimestamp(updated_at);
  return meta;
}

std::optional<StoreTitle> KiroSessionTitle::Read() const {
  const std::optional<KiroSessionMeta> meta = KiroSessionMeta::TryRead(metadata_path_);
  // Blank is tested before trimming, so a title of spaces gives none, not an empty title; "  Fix
  // build " comes out as "Fix build".
  if (!meta || !meta->title || IsBlankText(*meta->title)) return std::nullopt;
  return StoreTitle{.title = std::string(TrimWhiteSpace(*meta->title)), .kind = HarnessTitleKind::kAuto};
}

}  // namespace drav
