#include "transcripts/json_element_extensions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "core/json/reader.h"
#include "core/json/reader_inline.h"

namespace drav {

// Where each value of a document lies, in the order the values are read: an
// object is followed by its members (each a name, then the name's value), an
// array by its elements. `next` is the entry after a value and everything
// inside it, so a container's children are walked without reading its text.
struct JsonTape {
  struct Entry {
    // The value's text, or for a name its unescaped text: in `text`, or in
    // `names` when the name holds escapes.
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t next = 0;
    // A string or name that holds escapes.
    bool escaped = false;
    // The value's kind, as the reader's token gave it (a name's is a
    // string's); a byte, so that an entry stays sixteen bytes.
    uint8_t kind = 0;
  };
  static_assert(sizeof(Entry) == 16);

  // Where the unescaped text of an escaped string value lies in `values`.
  struct Unescaped {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  std::string owned;
  std::string_view text;
  std::vector<Entry> entries;
  std::string names;
  // The reader unescapes a string into this, kept with the tape.
  std::string scratch;
  // The unescaped text of each escaped string value, kept from the one
  // reading (an entry keeps the value's text as written), in entry order.
  std::string values;
  std::vector<Unescaped> unescaped;

  std::string_view Source(uint32_t index) const {
    const Entry& entry = entries[index];
    return text.substr(entry.begin, entry.end - entry.begin);
  }
  std::string_view Name(uint32_t index) const {
    const Entry& entry = entries[index];
    const std::string_view from = entry.escaped ? std::string_view(names) : text;
    return from.substr(entry.begin, entry.end - entry.begin);
  }
  // The text of string value `index`, unescaped.
  std::string_view StringText(uint32_t index) const {
    const Entry& entry = entries[index];
    if (!entry.escaped) return text.substr(entry.begin + 1, entry.end - entry.begin - 2);
    const auto found = std::lower_bound(unescaped.begin(), unescaped.end(), index,
                                        [](const Unescaped& held, uint32_t wanted) { return held.index < wanted; });
    return std::string_view(values).substr(found->begin, found->end - found->begin);
  }
};

namespace {

// How much of a text is fetched ahead of its reading.
constexpr size_t kPrefetchBytes = 4096;

// Offsets are 32-bit; no transcript line comes near.
constexpr size_t kMaxText = 0xFFFFFFF0u;

// The kind of the value a token begins, as a tape entry keeps it.
uint8_t KindOfToken(json::Token token) {
  using Kind = JsonNode::Kind;
  Kind kind = Kind::kUndefined;
  switch (token) {
    case json::Token::kBeginObject: kind = Kind::kObject; break;
    case json::Token::kBeginArray: kind = Kind::kArray; break;
    case json::Token::kPropertyName:
    case json::Token::kString: kind = Kind::kString; break;
    case json::Token::kNumber: kind = Kind::kNumber; break;
    case json::Token::kTrue: kind = Kind::kTrue; break;
    case json::Token::kFalse: kind = Kind::kFalse; break;
    case json::Token::kNull: kind = Kind::kNull; break;
    default: break;
  }
  return static_cast<uint8_t>(kind);
}

}  // namespace

JsonNode::Kind JsonNode::kind() const {
  return tape_ ? static_cast<Kind>(tape_->entries[index_].kind) : Kind::kUndefined;
}

std::string_view JsonNode::source() const { return tape_ ? tape_->Source(index_) : std::string_view(); }

uint32_t JsonNode::After(const JsonTape* tape, uint32_t index) { return tape->entries[index].next; }

std::string_view JsonNode::NameAt(const JsonTape* tape, uint32_t index) { return tape->Name(index); }

std::pair<uint32_t, uint32_t> JsonNode::Children() const {
  const Kind own = kind();
  if (own != Kind::kArray && own != Kind::kObject) return {0, 0};
  return {index_ + 1, tape_->entries[index_].next};
}

JsonNode::ItemRange JsonNode::ItemViews() const {
  if (kind() != Kind::kArray) return ItemRange(tape_, {0, 0});
  return ItemRange(tape_, Children());
}

JsonNode::MemberRange JsonNode::MemberViews() const {
  if (kind() != Kind::kObject) return MemberRange(tape_, {0, 0});
  return MemberRange(tape_, Children());
}

std::vector<JsonNode> JsonNode::Items() const {
  std::vector<JsonNode> items;
  if (kind() != Kind::kArray) return items;
  const uint32_t stop = tape_->entries[index_].next;
  for (uint32_t i = index_ + 1; i < stop; i = tape_->entries[i].next) items.push_back(JsonNode(tape_, i));
  return items;
}

std::vector<std::pair<std::string, JsonNode>> JsonNode::Members() const {
  std::vector<std::pair<std::string, JsonNode>> members;
  if (kind() != Kind::kObject) return members;
  const uint32_t stop = tape_->entries[index_].next;
  for (uint32_t i = index_ + 1; i < stop; i = tape_->entries[i + 1].next) {
    members.emplace_back(std::string(tape_->Name(i)), JsonNode(tape_, i + 1));
  }
  return members;
}

std::optional<JsonNode> JsonNode::LastMember(std::string_view name) const {
  if (kind() != Kind::kObject) return std::nullopt;
  std::optional<JsonNode> found;
  const std::vector<JsonTape::Entry>& entries = tape_->entries;
  const uint32_t stop = entries[index_].next;
  const size_t size = name.size();
  // Most names differ from the one asked in length or first byte: those are
  // passed over without a comparison call.
  for (uint32_t i = index_ + 1; i < stop; i = entries[i + 1].next) {
    const JsonTape::Entry& entry = entries[i];
    if (entry.end - entry.begin != size) continue;
    const char* at = (entry.escaped ? tape_->names.data() : tape_->text.data()) + entry.begin;
    if (size == 0 || (at[0] == name[0] && std::memcmp(at, name.data(), size) == 0)) found = JsonNode(tape_, i + 1);
  }
  return found;
}

std::optional<std::string> JsonNode::StringValue() const {
  if (kind() != Kind::kString) return std::nullopt;
  return std::string(tape_->StringText(index_));
}

std::optional<std::string_view> JsonNode::StringView() const {
  if (kind() != Kind::kString) return std::nullopt;
  return tape_->StringText(index_);
}

json::JsonElement JsonNode::ToElement() const {
  if (!IsDefined()) return {};
  auto element = json::ParseElement(source(), json::VendorInputOptions());
  return element ? *element : json::JsonElement();
}

namespace {

// A reader parses line after line and drops each document before the next,
// often reading a value's text as a document of its own while the line's
// lives: the last few dropped tapes of the thread are kept for the next
// documents, so that a parse does not allocate its tape and entries anew.
// Tapes that grew large are not kept.
constexpr size_t kKeptEntries = 4096;
constexpr size_t kKeptBytes = 64 * 1024;
constexpr size_t kKeptTapes = 4;
struct KeptTapes {
  std::array<std::unique_ptr<JsonTape>, kKeptTapes> tapes;
  size_t count = 0;
};
thread_local KeptTapes kept_tapes;

std::unique_ptr<JsonTape> TakeTape() {
  if (kept_tapes.count > 0) return std::move(kept_tapes.tapes[--kept_tapes.count]);
  return std::make_unique<JsonTape>();
}

}  // namespace

JsonDocument::JsonDocument() : tape_(TakeTape().release()) {}

void JsonDocument::TapeRelease::operator()(JsonTape* released) const {
  std::unique_ptr<JsonTape> tape(released);
  if (kept_tapes.count == kKeptTapes || tape->entries.capacity() > kKeptEntries ||
      tape->owned.capacity() > kKeptBytes || tape->names.capacity() > kKeptBytes ||
      tape->scratch.capacity() > kKeptBytes || tape->values.capacity() > kKeptBytes ||
      tape->unescaped.capacity() > kKeptEntries) {
    return;
  }
  tape->owned.clear();
  tape->text = {};
  tape->entries.clear();
  tape->names.clear();
  tape->values.clear();
  tape->unescaped.clear();
  kept_tapes.tapes[kept_tapes.count++] = std::move(tape);
}

Result<JsonDocument> JsonDocument::Parse(std::string text) {
  JsonDocument document;
  document.tape_->owned = std::move(text);
  document.tape_->text = document.tape_->owned;
  return Read(std::move(document));
}

Result<JsonDocument> JsonDocument::View(std::string_view text) {
  JsonDocument document;
  document.tape_->text = text;
  return Read(std::move(document));
}

Result<JsonDocument> JsonDocument::Read(JsonDocument document) {
  JsonTape& tape = *document.tape_;
  const std::string_view text = tape.text;
  if (text.size() > kMaxText) return Error::Make(ErrorReason::kInvalid, "The JSON text is too long.");
  const char* const base = text.data();
  auto offset = [base](const char* at) { return static_cast<uint32_t>(at - base); };
  auto in_text = [&text](std::string_view part) {
    return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
  };
  // A line is read start to end, usually from memory no cache holds: its
  // first few KiB are asked for at once, so that the reading does not wait
  // for them one cache line at a time.
  for (size_t at = 0; at < std::min(text.size(), kPrefetchBytes); at += 64) __builtin_prefetch(text.data() + at);
  json::Reader reader(text, json::VendorInputOptions(), tape.scratch);
  // A value takes two bytes or more (a digit and a comma), so this is room
  // for a line of long strings without growing, and a small part of the
  // longest.
  tape.entries.reserve(text.size() / 16 + 16);
  // The entries of the containers not yet closed: no deeper than the
  // reader lets the text nest.
  static_assert(json::ContextOptions().max_depth <= json::Reader::kMaxDepth);
  std::array<uint32_t, json::Reader::kMaxDepth + 1> open;
  size_t depth = 0;
  do {
    if (!reader.ReadInlined()) return reader.TakeError();
    const auto index = static_cast<uint32_t>(tape.entries.size());
    const std::string_view token = reader.TokenSource();
    switch (reader.token()) {
      case json::Token::kBeginObject:
      case json::Token::kBeginArray:
        tape.entries.push_back({offset(token.data()), 0, 0, false, KindOfToken(reader.token())});
        open[depth++] = index;
        continue;
      case json::Token::kEndObject:
      case json::Token::kEndArray: {
        JsonTape::Entry& container = tape.entries[open[--depth]];
        container.end = offset(token.data() + token.size());
        container.next = index;
        continue;
      }
      case json::Token::kPropertyName: {
        const std::string_view name = reader.Text();
        if (in_text(name)) {
          tape.entries.push_back({offset(name.data()), offset(name.data() + name.size()), index + 1, false,
                                  KindOfToken(json::Token::kPropertyName)});
        } else {
          const auto begin = static_cast<uint32_t>(tape.names.size());
          tape.names.append(name);
          tape.entries.push_back({begin, static_cast<uint32_t>(tape.names.size()), index + 1, true,
                                  KindOfToken(json::Token::kPropertyName)});
        }
        continue;
      }
      default: {
        const bool escaped = reader.token() == json::Token::kString && !in_text(reader.Text());
        if (escaped) {
          const std::string_view unescaped = reader.Text();
          const auto begin = static_cast<uint32_t>(tape.values.size());
          tape.values.append(unescaped);
          tape.unescaped.push_back({index, begin, static_cast<uint32_t>(tape.values.size())});
        }
        tape.entries.push_back({offset(token.data()), offset(token.data() + token.size()), index + 1, escaped,
                                KindOfToken(reader.token())});
        continue;
      }
    }
  } while (depth > 0);
  if (!reader.Finish()) return reader.TakeError();
  return document;
}

JsonNode JsonDocument::Root() const { return JsonNode(tape_.get(), 0); }

std::optional<std::string> JsonElementExtensions::StrOf(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  return value->StringValue();
}

std::optional<std::string_view> JsonElementExtensions::StrViewOf(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  return value->StringView();
}

std::optional<int64_t> JsonElementExtensions::NumOf(const std::optional<JsonNode>& node) {
  if (!node || node->kind() != JsonNode::Kind::kNumber) return std::nullopt;
  // A fraction or an exponent stops the integer's digits short of the end:
  // no scan for them first.
  const std::string_view value = node->source();
  int64_t number = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::optional<double> JsonElementExtensions::DblOf(const std::optional<JsonNode>& node) {
  if (!node || node->kind() != JsonNode::Kind::kNumber) return std::nullopt;
  const std::string_view value = node->source();
  double number = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::optional<bool> JsonElementExtensions::BoolOf(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  const JsonNode::Kind kind = value->kind();
  if (kind == JsonNode::Kind::kTrue) return true;
  if (kind == JsonNode::Kind::kFalse) return false;
  return std::nullopt;
}

std::optional<JsonNode> JsonElementExtensions::OfKind(const std::optional<JsonNode>& value, JsonNode::Kind kind) {
  if (!value || value->kind() != kind) return std::nullopt;
  return value;
}

std::optional<std::string> JsonElementExtensions::Str(const JsonMembers& element, std::string_view name) {
  return StrOf(element.Find(name));
}
std::optional<std::string_view> JsonElementExtensions::StrView(const JsonMembers& element, std::string_view name) {
  return StrViewOf(element.Find(name));
}
std::optional<int64_t> JsonElementExtensions::Num(const JsonMembers& element, std::string_view name) {
  return NumOf(element.Find(name));
}
std::optional<double> JsonElementExtensions::Dbl(const JsonMembers& element, std::string_view name) {
  return DblOf(element.Find(name));
}
std::optional<bool> JsonElementExtensions::Bool(const JsonMembers& element, std::string_view name) {
  return BoolOf(element.Find(name));
}
std::optional<JsonNode> JsonElementExtensions::Obj(const JsonMembers& element, std::string_view name) {
  return OfKind(element.Find(name), JsonNode::Kind::kObject);
}
std::optional<JsonNode> JsonElementExtensions::Arr(const JsonMembers& element, std::string_view name) {
  return OfKind(element.Find(name), JsonNode::Kind::kArray);
}
std::optional<JsonNode> JsonElementExtensions::Prop(const JsonMembers& element, std::string_view name) {
  return element.Find(name);
}

std::optional<std::string> JsonElementExtensions::Str(const JsonNode& element, std::string_view name) {
  return StrOf(Prop(element, name));
}
std::optional<std::string_view> JsonElementExtensions::StrView(const JsonNode& element, std::string_view name) {
  return StrViewOf(Prop(element, name));
}
std::optional<double> JsonElementExtensions::Dbl(const JsonNode& element, std::string_view name) {
  return DblOf(Prop(element, name));
}

std::optional<int64_t> JsonElementExtensions::Num(const JsonNode& element, std::string_view name) {
  return NumOf(Prop(element, name));
}

std::optional<bool> JsonElementExtensions::Bool(const JsonNode& element, std::string_view name) {
  return BoolOf(Prop(element, name));
}

std::optional<JsonNode> JsonElementExtensions::Obj(const JsonNode& element, std::string_view name) {
  return OfKind(Prop(element, name), JsonNode::Kind::kObject);
}

std::optional<JsonNode> JsonElementExtensions::Arr(const JsonNode& element, std::string_view name) {
  return OfKind(Prop(element, name), JsonNode::Kind::kArray);
}

std::optional<JsonNode> JsonElementExtensions::Prop(const JsonNode& element, std::string_view name) {
  return JsonMembers(element).Find(name);
}


}  // namespace drav
