#include "transcripts/claude/claude_line_signals.h"

#include <string.h>

#include "core/base/guid_text.h"
#include "core/json/reader.h"
#include "core/base/unicode_space.h"
#include "transcripts/harness_title_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

struct TitleRecord {
  std::string_view type;
  std::string_view property;
  std::string_view kind;
  bool legacy;
};

constexpr TitleRecord kTitleRecords[] = {
    {"ai-title", "aiTitle", "auto", false},
    {"custom-title", "customTitle", "rename", false},
    {"summary", "summary", "auto", true},
};

const TitleRecord* RecordOf(const std::optional<std::string>& type) {
  if (!type) return nullptr;
  for (const TitleRecord& record : kTitleRecords) {
    if (*type == record.type) return &record;
  }
  return nullptr;
}

// The title check on a parsed root; the record when it carries one.
const TitleRecord* CarriedTitle(const JsonNode& root, const std::optional<std::string>& session_id) {
  if (root.kind() != JsonNode::Kind::kObject) return nullptr;
  const TitleRecord* record = RecordOf(Ext::Str(root, "type"));
  if (record == nullptr) return nullptr;
  if (auto session = Ext::Prop(root, "sessionId")) {
    auto text = session->StringValue();
    if (!text) return nullptr;
    if (ClaudeTitleLine::Canonical(*text) !=
        ClaudeTitleLine::Canonical(session_id ? std::optional<std::string_view>(*session_id) : std::nullopt)) {
      return nullptr;
    }
  } else if (record->type != "summary") {
    return nullptr;
  }
  auto title = Ext::Str(root, record->property);
  if (!title || IsBlankText(*title)) return nullptr;
  return record;
}

}  // namespace

const ClaudeLineSignals& ClaudeLineSignals::Instance() {
  static const ClaudeLineSignals instance;
  return instance;
}

std::shared_ptr<const LineSignals> ClaudeLineSignals::Read(std::string_view line,
                                                           const std::optional<std::string>& session_id,
                                                           const std::optional<std::string>& agent_id) const {
  // The projector reads the same line next: the one parse serves both.
  const Result<JsonDocument>& document = ClaudeLineDocument::Of(line);
  if (!document) return LineSignals::Empty();
  const JsonNode root_node = document->Root();
  if (root_node.kind() != JsonNode::Kind::kObject) return LineSignals::Empty();
  const JsonMembers root(root_node);
  std::optional<std::string> type = Ext::Str(root, "type");
  auto signals = std::make_shared<LineSignals>();
  if (!agent_id) {
    if (RecordOf(type) != nullptr) signals->title = Title(root_node, line, session_id);
    signals->ends_turn = EndsTurn(root);
  }
  signals->uuid = Ext::Str(root, "uuid");
  signals->parent_uuid = Ext::Str(root, "parentUuid");
  signals->record_type = std::move(type);
  signals->timestamp = Ext::Str(root, "timestamp");
  return signals;
}

bool ClaudeLineSignals::EndsTurn(const JsonMembers& root) {
  return Ext::Str(root, "type") == "system" && Ext::Str(root, "subtype") == "turn_duration" &&
         Ext::Bool(root, "isSidechain") != true;
}

std::optional<TitleSighting> ClaudeLineSignals::Title(const JsonNode& root, std::string_view line,
                                                      const std::optional<std::string>& session_id) {
  // Only a line of a title type can carry one, which the parsed root tells
  // at once; the raw text's pre-filter is asked only then.
  if (root.kind() != JsonNode::Kind::kObject || RecordOf(Ext::Str(root, "type")) == nullptr) return std::nullopt;
  if (!ClaudeTitleLine::MentionsTitleType(line)) return std::nullopt;
  const TitleRecord* record = CarriedTitle(root, session_id);
  if (record == nullptr) return std::nullopt;
  auto title = HarnessTitleText::Normalize(Ext::Str(root, record->property));
  if (!title) return std::nullopt;
  return TitleSighting{.kind = std::string(record->kind), .title = std::move(title), .legacy = record->legacy};
}

namespace {

// Past this, a line's copy is given back once a shorter line follows.
constexpr size_t kKeptLineBytes = size_t{1} << 20;

struct KeptLine {
  // One empty read first: the thread's spare tapes are made before this and
  // so outlive it, and the document kept here can give its tape back when
  // the thread ends.
  KeptLine() { (void)JsonDocument::View(std::string_view()); }

  std::string text;
  std::optional<Result<JsonDocument>> document;
};
thread_local KeptLine kept_line;

}  // namespace

const Result<JsonDocument>& ClaudeLineDocument::Of(std::string_view line) {
  KeptLine& kept = kept_line;
  if (kept.document && std::string_view(kept.text) == line) return *kept.document;
  // The old document views the old copy: dropped before the copy changes.
  kept.document.reset();
  if (kept.text.capacity() > kKeptLineBytes && line.size() <= kKeptLineBytes) std::string().swap(kept.text);
  kept.text.assign(line);
  kept.document.emplace(JsonDocument::View(kept.text));
  return *kept.document;
}

bool ClaudeTitleLine::MentionsTitleType(std::string_view line) {
  for (std::string_view quoted : {std::string_view("\"ai-title\""), std::string_view("\"custom-title\""),
                                  std::string_view("\"summary\"")}) {
    if (::memmem(line.data(), line.size(), quoted.data(), quoted.size()) != nullptr) return true;
  }
  return false;
}

bool ClaudeTitleLine::CarriesTitle(std::string_view line, const std::optional<std::string>& session_id,
                                   bool& is_ai_title) {
  is_ai_title = false;
  if (!MentionsTitleType(line)) return false;
  auto document = JsonDocument::View(line);
  if (!document) return false;
  const TitleRecord* record = CarriedTitle(document->Root(), session_id);
  if (record == nullptr) return false;
  is_ai_title = record->property == "aiTitle";
  return true;
}

std::optional<std::string> ClaudeTitleLine::Canonical(const std::optional<std::string_view>& id) {
  if (!id) return std::nullopt;
  if (auto digits = GuidDigitsLenient(*id)) return digits;
  return std::string(*id);
}

}  // namespace drav
