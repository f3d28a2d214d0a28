#pragma once

// Deterministic identifiers of canonical events and attachments: projecting
// the same transcript line again gives the same ids, which the server
// de-duplicates on. Two constructions, a name-based UUID of version 5 and a
// GUID read from an XXH3-128 digest, and one recipe per vendor record kind.
//
// Texts are hashed as UTF-8; an unpaired surrogate (a byte sequence that
// encodes one) counts as U+FFFD, as does a byte that starts no character.
// A recipe part that is absent contributes nothing to its seed text. The
// inputs that must be present are std::string_view, so absence cannot occur.
// All operations are pure.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"

namespace drav {

struct TranscriptIds {
  using Part = std::optional<std::string_view>;

  // The six namespaces of the name-based recipes.
  static const json::Guid kCursorNamespace;
  static const json::Guid kMuseNamespace;
  static const json::Guid kKiroNamespace;
  static const json::Guid kGrokBotNamespace;
  static const json::Guid kMuseAssistantNamespace;
  static const json::Guid kPiNamespace;

  // The version-5 UUID (RFC 9562, SHA-1) of `name` under `name_space`.
  static json::Guid Uuid5(const json::Guid& name_space, std::string_view name);
  // The XXH3-128 digest (seed 0) of `bytes`, high then low 64 bits
  // big-endian, read as a GUID in mixed order; no version bits.
  static json::Guid Xxh3(std::string_view bytes);
  // The 16 bytes of `guid` in mixed order (first three groups reversed).
  static std::string MixedOrderBytes(const json::Guid& guid);

  static json::Guid Sibling(const json::Guid& parent_id, std::string_view suffix);
  static json::Guid ClaudeBlock(const json::Guid& record_id, int32_t block_index);
  static json::Guid ClaudeAttachment(std::string_view scope, const json::Guid& message_id, int32_t block_index);
  static json::Guid ClaudeRetraction(const json::Guid& message_id);
  // The line's bytes as they are, unrepaired: only a line that parses as
  // JSON (hence well-formed UTF-8) is projected, so the repair could change
  // nothing, and the id equals `xxhsum -H2` of the line.
  static json::Guid CodexRecord(std::string_view line);
  static json::Guid AntigravityStep(std::string_view line);
  // The same for a line that the JSON reader took as a document, and so is
  // well-formed UTF-8: hashed without being checked again.
  static json::Guid AntigravityStepOfReadLine(std::string_view read_line);
  static json::Guid AntigravityUsage(Part key, int64_t count);
  // The GUID that `id` denotes when it parses as one, else the XXH3 id of
  // `fallback` alone.
  static json::Guid CopilotRecord(Part id, std::string_view fallback);
  // The same for a fallback that the JSON reader took as a document, and so
  // is well-formed UTF-8: it is hashed without being checked again.
  static json::Guid CopilotRecordOfReadLine(Part id, std::string_view read_line);
  static json::Guid GeminiRecord(Part id, std::string_view fallback);
  static json::Guid CursorBlock(Part scope, int32_t line_number, Part kind, int32_t block_index, Part event_type);
  static json::Guid VibeEntry(Part entry_id);
  static json::Guid MuseRecord(Part a, Part b);
  static json::Guid MuseToolResult(Part a, Part b, int64_t n);
  static json::Guid KiroRecord(Part a, Part b, Part c);
  static json::Guid KiroFallback(Part a, Part b);
  static json::Guid KiroUsage(Part a, Part b);
  static json::Guid Grok(Part a);
  static json::Guid GrokUsage(Part a, Part b);
  // Not a GUID: the 32 upper-case hex digits of the canonical digest of
  // n, a line feed and `text`.
  static std::string GrokLineEventId(int32_t n, Part text);
  static json::Guid GrokBotEntry(Part a, Part b, Part c);
  static json::Guid MuseAssistantItem(Part a, Part b, int64_t n);
  static json::Guid OpenCode(std::string_view text);
  static json::Guid OpenCodeToolCall(Part a);
  static json::Guid OpenCodeToolResult(Part a);
  static json::Guid OpenCodeContent(Part a, int32_t index);
  static json::Guid OpenCodeCall(Part message_id, Part part_id);
  static json::Guid OpenCodeCallResult(Part message_id, Part part_id);
  static json::Guid PiEntry(Part a, Part b, Part c);
  static json::Guid PiLine(Part a, Part b);
  static json::Guid PiHeaderLine(std::string_view line);
  static json::Guid NumberedLine(int32_t line_number, Part line);
};

// The hash of an id for hash tables: ids are digests or random, so two
// words of their bytes serve, read in place.
struct GuidHash {
  size_t operator()(const json::Guid& id) const noexcept {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace drav
