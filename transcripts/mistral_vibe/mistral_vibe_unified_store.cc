/*
 * Rebuilds a session's history from its store directory and returns the transcript lines, the
 * sub-agents and the last known token usage. Snapshot picks the starting point: the generation
 * named by CURRENT with its recovery segment, or, failing that, an empty state and every journal
 * segment. Replay then applies the journal's operations in order to one FoldState, and Read
 * filters the entries that remain. The order of the segments and of their records matters, because
 * replacing and removing act on what was appended before.
 */
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace mistral_vibe_store {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

// Holds what is needed from an entry once its JSON document is gone: its text on one line and the
// few facts that Read filters on.
struct HistoryEntry {
  // An entry without an id keeps its place in the history, but no replace or remove operation can
  // reach it.
  std::optional<std::string> id;
  std::string raw;
  bool is_transcript = false;
  bool completed = true;
  std::optional<MistralVibeSubagent> subagent;
};

// The history while it is being folded. The index may be trusted only while index_stale is false,
// so code that changes entries must either update the index or mark it stale.
struct FoldState {
  std::vector<HistoryEntry> entries;
  std::optional<MistralVibeTokenUsage> usage;

  void Append(HistoryEntry entry) {
    // The size before the push is the new entry's position. try_emplace keeps an existing
    // position, so ids a, b, a leave a at 0. A stale index is left alone because the next look-up
    // rebuilds it in full.
    if (!index_stale && entry.id) first_with_id.try_emplace(*entry.id, entries.size());
    entries.push_back(std::move(entry));
  }
  // The first entry with `id`, else null.
  HistoryEntry* FirstWithId(const std::string& id) {
    if (index_stale) {
      first_with_id.clear();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id) first_with_id.try_emplace(*entries[i].id, i);
      }
      index_stale = false;
    }
    const auto found = first_with_id.find(id);
    // The pointer leads into the vector, so it must be used before anything is appended or
    // removed.
    return found == first_with_id.end() ? nullptr : &entries[found->second];
  }
  void Replace(HistoryEntry& held, HistoryEntry entry) {
    // An entry that takes another id moves both ids' first places.
    if (held.id != entry.id) index_stale = true;
    // The entry keeps its position in the history, so a finished version appears where the
    // unfinished one began.
    held = std::move(entry);
  }
  void RemoveAll(const std::string& id) {
    // Erasing shifts the later entries down and makes their stored positions wrong. When nothing
    // matched, the index remains good and no rebuild is needed. The id must not refer into the
    // entries themselves, as they move during the erase.
    if (std::erase_if(entries, [&](const HistoryEntry& held) { return held.id == id; }) > 0) index_stale = true;
  }
  void Clear() {
    entries.clear();
    first_with_id.clear();
    // An empty map describes an empty history exactly, so a pending rebuild can be dropped. The
    // usage is left as it was.
    index_stale = false;
  }

  // Where each id first appears in `entries`, so that a journal replacing
  // entry after entry does not scan the history each time; rebuilt at the
  // next look-up after a change that moves entries.
  boost::unordered_flat_map<std::string, size_t> first_with_id;
  bool index_stale = false;

  void TakeEnvelope(const std::optional<JsonNode>& envelope) {
    if (!envelope) return;
    const auto session = Ext::Obj(*envelope, "session");
    if (!session) return;
    // Usage is overwritten only by a value that can be read; an envelope without one leaves the
    // earlier figure standing.
    if (auto usage_value = MistralVibeTokenUsage::From(Ext::Obj(*session, "tokenUsage"))) usage = usage_value;
  }
};

struct Segment {
  std::string path;
  // Replay skips records numbered below this; zero is used when no starting point is known.
  int64_t first_sequence = 0;
};

struct Start {
  FoldState state;
  std::vector<Segment> segments;
  // Set when CURRENT named a generation that could not be loaded and the journal was used instead.
  // It stays false when CURRENT is missing or names no numeric generation.
  bool generation_failed = false;
};

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// None when missing, unreadable or not JSON.
std::optional<JsonDocument> ReadJson(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  auto document = JsonDocument::Parse(std::move(*text));
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Names taken from the store's own JSON pass through here before they are joined to a path; one
// that is not a plain file name is treated as absent.
std::optional<std::string> FileName(std::optional<std::string> name) {
  if (!name || !IsPlainFileName(*name)) return std::nullopt;
  return name;
}

// The entry's own text when it lies on one line, else re-written compact
// with the conservative escaping.
std::string OneLine(const JsonNode& entry) {
  const std::string_view source = entry.source();
  // Each returned line stands for one entry, so a pretty-printed entry has to be folded. JSON
  // strings cannot hold a raw line break, so the breaks found here lie between tokens and
  // rewriting keeps the values.
  if (source.find_first_of("\r\n") == std::string_view::npos) return std::string(source);
  json::Writer writer(json::ContextOptions());
  writer.JsonText(source);
  return std::string(writer.text());
}

HistoryEntry Capture(const JsonNode& entry) {
  const JsonMembers members(entry);
  HistoryEntry captured;
  captured.id = Ext::Str(members, "id");
  captured.raw = OneLine(entry);
  const auto type = Ext::Str(members, "type");
  captured.is_transcript = type == "message" || type == "reasoning" || type == "effect";
  const auto status = Ext::Str(members, "generationStatus");
  // A missing status counts as completed. An entry with another status is still captured, because
  // a later replace_entry may finish it.
  captured.completed = !status || *status == "completed";
  if (type == "effect") {
    if (auto detail = Ext::Obj(members, "detail")) {
      const JsonMembers detail_members(*detail);
      auto child = Ext::Str(detail_members, "childSessionId");
      if (child && !child->empty()) {
        std::optional<std::string> agent_type;
        if (auto input = Ext::Obj(detail_members, "input")) agent_type = Ext::Str(*input, "agent");
        // The agent named in the call's input wins over the detail's "agentName"; the sub-agent is
        // recorded even if neither is there.
        if (!agent_type) agent_type = Ext::Str(detail_members, "agentName");
        captured.subagent = MistralVibeSubagent{std::move(*child), std::move(agent_type)};
      }
    }
  }
  return captured;
}

void AppendObjects(const JsonNode& array, FoldState& state) {
  for (const JsonNode& element : array.Items()) {
    if (element.kind() == Kind::kObject) state.Append(Capture(element));
  }
}

// Applies one journal operation. An unknown operation, or one lacking a field it needs, changes
// nothing, and the replay goes on.
void Apply(const JsonNode& operation, FoldState& state) {
  const JsonMembers members(operation);
  const auto op = Ext::Str(members, "op");
  if (!op) return;
  if (*op == "append_entry") {
    if (auto entry = Ext::Obj(members, "entry")) state.Append(Capture(*entry));
  } else if (*op == "replace_entry") {
    const auto id = Ext::Str(members, "id");
    const auto entry = Ext::Obj(members, "entry");
    if (!id || !entry) return;
    // Only the first entry with the id is replaced, and an unknown id is not appended. Removal
    // differs: it takes out every entry with the id.
    if (HistoryEntry* held = state.FirstWithId(*id)) state.Replace(*held, Capture(*entry));
  } else if (*op == "remove_entry") {
    const auto id = Ext::Str(members, "id");
    if (!id) return;
    state.RemoveAll(*id);
  } else if (*op == "set_history_entries") {
    const auto entries = Ext::Arr(members, "entries");
    if (!entries) return;
    // Clearing comes after the check for "entries", so a malformed operation does not wipe the
    // history.
    state.Clear();
    AppendObjects(*entries, state);
  } else if (*op == "set_envelope") {
    state.TakeEnvelope(Ext::Obj(members, "state"));
  }
}

// Applies one segment's records to the state. With first_sequence 40, record 39 is skipped and
// record 40 is applied, as is a record that carries no sequence.
void Replay(const Segment& segment, FoldState& state) {
  // Read whole before anything is applied: an unreadable segment adds none.
  auto text = SharedFileText::ReadAllTextShared(segment.path);
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    // Either character ends a line, so CRLF yields an extra empty line, which is skipped below. A
    // last line without an ending is read as well.
    const size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (TrimAscii(line).empty()) continue;
    auto document = JsonDocument::View(line);
    // A line that does not parse, such as one cut short while being written, is passed over
    // without giving up the rest of the segment.
    if (!document || document->Root().kind() != Kind::kObject) continue;
    const JsonMembers record(*document);
    if (Ext::Str(record, "type") != "projection_delta") continue;
    // A "sequence" that is no integer counts as absent.
    if (auto sequence = Ext::Num(record, "sequence"); sequence && *sequence < segment.first_sequence) continue;
    const auto payload = Ext::Obj(record, "payload");
    if (!payload) continue;
    const auto delta = Ext::Arr(*payload, "delta");
    if (!delta) continue;
    for (const JsonNode& operation : delta->Items()) Apply(operation, state);
  }
}

// The state and segments of generation directory `dir`; none when the
// generation does not hold together.
std::optional<std::pair<FoldState, std::vector<Segment>>> Generation(const std::string& store_dir,
                                                                     const std::string& dir) {
  const auto manifest = ReadJson(Join(dir, "manifest.json"));
  if (!manifest) return std::nullopt;
  const JsonMembers manifest_members(*manifest);
  const auto projection = Ext::Obj(manifest_members, "projection_state");
  if (!projection) return std::nullopt;
  const JsonMembers projection_members(*projection);
  const auto snapshot_name = FileName(Ext::Str(projection_members, "path"));
  if (!snapshot_name) return std::nullopt;

  // A snapshot file that cannot be read does not fail the generation: the usage stays unset, and
  // chunks can still supply the history.
  FoldState state;
  const auto snapshot_file = ReadJson(Join(dir, *snapshot_name));
  std::optional<JsonNode> snapshot;
  if (snapshot_file) snapshot = Ext::Obj(snapshot_file->Root(), "snapshot");
  state.TakeEnvelope(snapshot);

  // A chunk list takes precedence over the history inside the snapshot, even when the list is
  // empty.
  if (const auto chunks = Ext::Arr(projection_members, "chunks")) {
    for (const JsonNode& element : chunks->Items()) {
      const auto name = FileName(element.StringValue());
      if (!name) return std::nullopt;
      const auto chunk = ReadJson(Join(store_dir, "chunks/" + *name + ".json"));
      // One bad chunk fails the whole generation, since going on would return a history with a gap
      // in it. The caller then replays the journal instead.
      if (!chunk || chunk->Root().kind() != Kind::kArray) return std::nullopt;
      AppendObjects(chunk->Root(), state);
    }
  } else if (snapshot) {
    if (auto history = Ext::Obj(*snapshot, "history")) {
      if (auto entries = Ext::Arr(*history, "entries")) AppendObjects(*entries, state);
    }
  }

  std::vector<Segment> segments;
  if (const auto recovery = Ext::Obj(manifest_members, "recovery_journal_segment")) {
    const JsonMembers recovery_members(*recovery);
    constexpr std::string_view kJournalPrefix = "journal/";
    const auto path = Ext::Str(recovery_members, "path");
    // "journal/0005.jsonl" is cut to "0005.jsonl", which must itself be a plain name. Any other
    // path adds no segment, and the generation is used as it stands.
    if (path && path->starts_with(kJournalPrefix)) {
      if (auto name = FileName(path->substr(kJournalPrefix.size()))) {
        segments.push_back(
            Segment{Join(store_dir, "journal/" + *name), Ext::Num(recovery_members, "first_sequence").value_or(0)});
      }
    }
  }
  return std::make_pair(std::move(state), std::move(segments));
}

// The number a segment's name spells, .NET-style: white space around, one
// leading sign.
std::optional<int64_t> JournalSeq(std::string_view name) {
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  while (!name.empty() && IsAsciiSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsAsciiSpace(name.back())) name.remove_suffix(1);
  bool negative = false;
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  if (name.empty() || name.front() == '+' || name.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), magnitude);
  // The digits must run to the end, so "12a" has no number, and neither does a value too large for
  // 64 bits.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive: 2^63 is allowed here but not
    // below. Subtracting in unsigned arithmetic wraps, so 5 becomes 2^64 - 5 and then -5, with no
    // signed overflow at the lowest value.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Result<Start> Snapshot(const std::string& store_dir) {
  Start start;
  if (const auto current = ReadJson(Join(store_dir, "CURRENT"))) {
    const auto generation = Ext::Str(current->Root(), "generation");
    // The generation must be all digits before it becomes part of a path.
    if (generation && !generation->empty() &&
        std::all_of(generation->begin(), generation->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto held = Generation(store_dir, Join(store_dir, "generations/" + *generation))) {
        start.state = std::move(held->first);
        start.segments = std::move(held->second);
        return start;
      }
      start.generation_failed = true;
    }
  }
  const std::string journal = Join(store_dir, "journal");
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(journal, error);
  // A store without a journal directory gives an empty session, not an error.
  if (IsMissingPath(error)) return start;
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // A separate error code lets a file whose type cannot be read be skipped, without being
    // mistaken for a failure of the listing.
    std::error_code type_error;
    if (name.ends_with(".jsonl") && it->is_regular_file(type_error)) names.push_back(std::move(name));
  }
  // A listing that broke off is an error, because replaying only some of the segments would give a
  // wrong history.
  if (error) return Error::FromErrno(error.value(), "Could not list", journal);
  for (std::string& name : MistralVibeUnifiedStore::OrderSegments(std::move(names))) {
    start.segments.push_back(Segment{Join(journal, name), 0});
  }
  return start;
}

}  // namespace
}  // namespace mistral_vibe_store

std::optional<std::string> MistralVibeSubagent::AgentId() const {
  return MistralVibeExtension::AgentIdOf(std::string_view(child_session_id));
}

std::string MistralVibeSubagent::ToString() const {
  return "MistralVibeSubagent { ChildSessionId = " + child_session_id + ", AgentType = " + agent_type.value_or("") +
         ", AgentId = " + AgentId().value_or("") + " }";
}

std::vector<std::string> MistralVibeUnifiedStore::OrderSegments(std::vector<std::string> names) {
  // Sorted by name first, so that ties do not follow the file system's
  // listing order, which differs between runs.
  std::sort(names.begin(), names.end());
  // Orders by value, so "9.jsonl" comes before "10.jsonl". Names without a number go last and
  // compare equal to each other, as a strict weak ordering needs. Stability keeps ties in name
  // order: "01.jsonl" before "1.jsonl".
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto ka = mistral_vibe_store::JournalSeq(a);
    const auto kb = mistral_vibe_store::JournalSeq(b);
    if (!ka || !kb) return ka.has_value() && !kb.has_value();
    return *ka < *kb;
  });
  return names;
}

Result<MistralVibeSession> MistralVibeUnifiedStore::Read(const std::string& store_dir) {
  using namespace mistral_vibe_store;
  auto start = Snapshot(store_dir);
  if (!start) return start.error();
  FoldState& state = start->state;
  for (const Segment& segment : start->segments) Replay(segment, state);
  MistralVibeSession session;
  session.generation_failed = start->generation_failed;
  // Taken after the replay, since a set_envelope record may have changed it.
  session.usage = state.usage;
  std::set<std::string> seen;
  for (HistoryEntry& entry : state.entries) {
    // The first entry to mention a child session decides its agent type and its place; later
    // mentions are ignored. Entries not yet completed count here, though their lines are held back
    // below.
    if (entry.subagent && seen.insert(entry.subagent->child_session_id).second) {
      session.subagents.push_back(*entry.subagent);
    }
    if (entry.is_transcript && entry.completed) session.lines.push_back(std::move(entry.raw));
  }
  return session;
}

}  // namespace drav
