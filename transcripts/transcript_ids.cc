#include "transcripts/transcript_ids.h"

#include <xxhash.h>
#if defined(__x86_64__)
// Only the named dispatching entries: the plain names keep their meaning.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/base/decimal_digits.h"
#include "core/base/guid_text.h"
#include "core/base/sha256_hex.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

json::Guid GuidOf(std::string_view text) {
  // The namespaces are written in this file; a typo is a programming error.
  auto guid = json::Guid::Parse(text);
  if (!guid) std::abort();
  return *guid;
}

// The UTF-8 the hashes take: text that holds an encoded surrogate (paired
// ones are joined) or a stray byte is repaired, one U+FFFD per fault.
std::string HashableUtf8(std::string_view text) {
  if (json::IsValidUtf8(text)) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  auto surrogate_at = [end](const unsigned char* q) -> uint32_t {
    if (end - q < 3 || q[0] != 0xED || (q[1] & 0xE0) != 0xA0 || (q[2] & 0xC0) != 0x80) return 0;
    return 0xD000u | ((q[1] & 0x3Fu) << 6) | (q[2] & 0x3Fu);
  };
  std::string out;
  out.reserve(text.size() + 8);
  while (p < end) {
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length != 0) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    const uint32_t high = surrogate_at(p);
    if (high >= 0xD800 && high <= 0xDBFF) {
      const uint32_t low = surrogate_at(p + 3);
      if (low >= 0xDC00) {
        json::AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        p += 6;
        continue;
      }
    }
    json::AppendUtf8(out, 0xFFFD);
    p += high != 0 ? 3 : 1;
  }
  return out;
}

// The parts joined by `separator` into `seed` (its text replaced), each as
// hashable UTF-8; absent parts contribute nothing (their separators stay).
void SeedInto(std::string& seed, std::initializer_list<TranscriptIds::Part> parts, std::string_view separator) {
  size_t size = separator.size() * parts.size();
  for (const auto& part : parts) size += part ? part->size() : 0;
  seed.clear();
  seed.reserve(size);
  bool first = true;
  for (const auto& part : parts) {
    if (!first) seed.append(separator);
    first = false;
    // Valid text goes in as it is, with no copy of its own.
    if (!part) continue;
    if (json::IsValidUtf8(*part)) {
      seed.append(*part);
    } else {
      seed.append(HashableUtf8(*part));
    }
  }
}

std::string Seed(std::initializer_list<TranscriptIds::Part> parts, std::string_view separator) {
  std::string seed;
  SeedInto(seed, parts, separator);
  return seed;
}

std::string Decimal(int64_t value) { return std::to_string(value); }

// The version 5 id of `name`, already hashable UTF-8, under `name_space`.
json::Guid Uuid5OfHashable(const json::Guid& name_space, std::string_view name) {
  const std::array<uint8_t, 20> digest = Sha1Digest(
      std::string_view(reinterpret_cast<const char*>(name_space.bytes.data()), name_space.bytes.size()), name);
  json::Guid guid;
  for (size_t i = 0; i < 16; ++i) guid.bytes[i] = digest[i];
  guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x50);
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

// The version 5 id of the parts joined by ":". A short join (nearly every
// one) is made on the stack and checked once: no UTF-8 sequence spans the
// separator, so it is well formed exactly when every part is, and only a
// faulty part (or a long join) makes the parts seeded one by one.
json::Guid NamedUuid(const json::Guid& name_space, std::initializer_list<TranscriptIds::Part> parts) {
  constexpr size_t kShortName = 256;
  size_t size = parts.size() - 1;
  for (const auto& part : parts) size += part ? part->size() : 0;
  if (size <= kShortName) {
    std::array<char, kShortName> name;
    char* at = name.data();
    bool first = true;
    for (const auto& part : parts) {
      if (!first) *at++ = ':';
      first = false;
      if (part && !part->empty()) {
        std::memcpy(at, part->data(), part->size());
        at += part->size();
      }
    }
    const std::string_view joined(name.data(), size);
    if (json::IsValidUtf8(joined)) return Uuid5OfHashable(name_space, joined);
  }
  std::string seed;
  SeedInto(seed, parts, ":");
  return Uuid5OfHashable(name_space, seed);
}

// The canonical 16-byte form of the digest: high, then low, big-endian.
// On x86-64 the library's dispatching entry hashes long inputs (whole
// transcript lines) with the widest vector unit the processor has, about
// 2.5x the speed of its SSE2 build; every entry gives the same digest.
std::array<uint8_t, 16> CanonicalDigest(std::string_view bytes) {
#if defined(__x86_64__)
  const XXH128_hash_t hash = XXH3_128bits_dispatch(bytes.data(), bytes.size());
#else
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
#endif
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) out[i] = canonical.digest[i];
  return out;
}

// Network order and mixed order differ by the same swap both ways.
json::Guid SwapMixed(const std::array<uint8_t, 16>& bytes) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  json::Guid guid;
  for (size_t i = 0; i < 16; ++i) guid.bytes[i] = bytes[kOrder[i]];
  return guid;
}

// Well-formed text (nearly every line) is hashed where it lies, uncopied.
json::Guid Xxh3OfText(std::string_view text) {
  if (json::IsValidUtf8(text)) return TranscriptIds::Xxh3(text);
  return TranscriptIds::Xxh3(HashableUtf8(text));
}

}  // namespace

const json::Guid TranscriptIds::kCursorNamespace = GuidOf("8b2e0c3a-b3d4-4f0a-9c0c-c43f59a5d5e1");
const json::Guid TranscriptIds::kMuseNamespace = GuidOf("86cf603c-3ec6-4cfb-b36b-9ac1d57cd367");
const json::Guid TranscriptIds::kKiroNamespace = GuidOf("a7e1d4c8-3b95-4f2a-9d6e-2c8b1a0f5e34");
const json::Guid TranscriptIds::kGrokBotNamespace = GuidOf("c6ddbf36-6838-4a55-918c-e18b7701c2b0");
const json::Guid TranscriptIds::kMuseAssistantNamespace = GuidOf("3f9c2b7e-5d41-4a0b-9e6c-8b2f1d7a4c53");
const json::Guid TranscriptIds::kPiNamespace = GuidOf("7a1c4e92-3b5d-4f86-9c2a-1e8d6b0f5a34");

json::Guid TranscriptIds::Uuid5(const json::Guid& name_space, std::string_view name) {
  // Well-formed text (nearly every name) is hashed where it lies.
  std::string repaired;
  if (!json::IsValidUtf8(name)) {
    repaired = HashableUtf8(name);
    name = repaired;
  }
  return Uuid5OfHashable(name_space, name);
}

json::Guid TranscriptIds::Xxh3(std::string_view bytes) { return SwapMixed(CanonicalDigest(bytes)); }

std::string TranscriptIds::MixedOrderBytes(const json::Guid& guid) {
  const json::Guid mixed = SwapMixed(guid.bytes);
  return std::string(reinterpret_cast<const char*>(mixed.bytes.data()), mixed.bytes.size());
}

namespace {

// `parts` one after another in `buffer`, when they fit; none when they do
// not. A short id input (nearly every one) is joined here, with no text
// built for it.
template <size_t kSize>
std::optional<std::string_view> JoinedOnStack(std::array<char, kSize>& buffer,
                                              std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  if (size > kSize) return std::nullopt;
  char* at = buffer.data();
  for (const std::string_view part : parts) {
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return std::string_view(buffer.data(), size);
}

// The Xxh3 id of `head` (at most 16 bytes) then `tail`, joined on the
// stack: a short well-formed tail (nearly every one) builds no text. None
// for any other tail.
std::optional<json::Guid> Xxh3OnStack(std::string_view head, std::string_view tail) {
  constexpr size_t kShortHead = 16;
  constexpr size_t kShortTail = 112;
  if (head.size() > kShortHead || tail.size() > kShortTail || !json::IsValidUtf8(tail)) return std::nullopt;
  std::array<char, kShortHead + kShortTail> bytes;
  return TranscriptIds::Xxh3(*JoinedOnStack(bytes, {head, tail}));
}

}  // namespace

json::Guid TranscriptIds::Sibling(const json::Guid& parent_id, std::string_view suffix) {
  const json::Guid mixed = SwapMixed(parent_id.bytes);
  const std::string_view head(reinterpret_cast<const char*>(mixed.bytes.data()), mixed.bytes.size());
  if (auto id = Xxh3OnStack(head, suffix)) return *id;
  return Xxh3(MixedOrderBytes(parent_id) + HashableUtf8(suffix));
}

json::Guid TranscriptIds::ClaudeBlock(const json::Guid& record_id, int32_t block_index) {
  return Sibling(record_id, "block:" + Decimal(block_index));
}

json::Guid TranscriptIds::ClaudeAttachment(std::string_view scope, const json::Guid& message_id, int32_t block_index) {
  std::string bytes;
  if (auto digits = GuidDigitsLenient(scope)) {
    bytes = *digits;
  } else {
    bytes = HashableUtf8(scope);
  }
  bytes += MixedOrderBytes(message_id);
  const auto index = static_cast<uint32_t>(block_index);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((index >> shift) & 0xFF));
  return Xxh3(bytes);
}

json::Guid TranscriptIds::ClaudeRetraction(const json::Guid& message_id) {
  return Xxh3("r" + MixedOrderBytes(message_id));
}

json::Guid TranscriptIds::CodexRecord(std::string_view line) { return Xxh3(line); }

json::Guid TranscriptIds::AntigravityStep(std::string_view line) { return Xxh3OfText(line); }

json::Guid TranscriptIds::AntigravityStepOfReadLine(std::string_view read_line) { return Xxh3(read_line); }

json::Guid TranscriptIds::AntigravityUsage(Part key, int64_t count) {
  constexpr std::string_view kPrefix = "antigravity-usage:";
  const DecimalText number(count);
  // A short well-formed key (nearly every one) is joined on the stack.
  constexpr size_t kShortKey = 160;
  const std::string_view held = key.value_or(std::string_view());
  if (held.size() <= kShortKey && json::IsValidUtf8(held)) {
    std::array<char, kPrefix.size() + kShortKey + 1 + 20> bytes;
    return Xxh3(*JoinedOnStack(bytes, {kPrefix, held, ":", number.view()}));
  }
  return Xxh3(std::string(kPrefix) + Seed({key}, "") + ":" + std::string(number.view()));
}

namespace {

std::optional<json::Guid> GuidOfRecordId(TranscriptIds::Part id) {
  if (!id) return std::nullopt;
  // The 8-4-4-4-12 form, the one most ids come in, read as it stands: the
  // same GUID as its digits give.
  if (auto guid = json::Guid::Parse(*id)) return guid;
  if (auto digits = GuidDigitsLenient(*id)) return json::Guid::Parse(HyphenatedGuid(*digits));
  return std::nullopt;
}

}  // namespace

json::Guid TranscriptIds::CopilotRecord(Part id, std::string_view fallback) {
  if (auto guid = GuidOfRecordId(id)) return *guid;
  return Xxh3OfText(fallback);
}

json::Guid TranscriptIds::CopilotRecordOfReadLine(Part id, std::string_view read_line) {
  if (auto guid = GuidOfRecordId(id)) return *guid;
  return Xxh3(read_line);
}

json::Guid TranscriptIds::GeminiRecord(Part id, std::string_view fallback) { return CopilotRecord(id, fallback); }

json::Guid TranscriptIds::CursorBlock(Part scope, int32_t line_number, Part kind, int32_t block_index,
                                      Part event_type) {
  const DecimalText line(line_number);
  const DecimalText block(block_index);
  return NamedUuid(kCursorNamespace, {scope, "line", line.view(), kind, block.view(), event_type});
}

json::Guid TranscriptIds::VibeEntry(Part entry_id) {
  constexpr std::string_view kVibeEntryPrefix = "vibe-entry:";
  if (auto id = Xxh3OnStack(kVibeEntryPrefix, entry_id.value_or(std::string_view()))) return *id;
  return Xxh3(std::string(kVibeEntryPrefix) + Seed({entry_id}, ""));
}

json::Guid TranscriptIds::MuseRecord(Part a, Part b) { return NamedUuid(kMuseNamespace, {a, b}); }

json::Guid TranscriptIds::MuseToolResult(Part a, Part b, int64_t n) {
  const std::string number = Decimal(n);
  return NamedUuid(kMuseNamespace, {a, b, number});
}

json::Guid TranscriptIds::KiroRecord(Part a, Part b, Part c) { return NamedUuid(kKiroNamespace, {a, b, c}); }

json::Guid TranscriptIds::KiroFallback(Part a, Part b) { return Xxh3(Seed({a, b}, ":")); }

json::Guid TranscriptIds::KiroUsage(Part a, Part b) { return Xxh3("kiro-usage:" + Seed({a, b}, ":")); }

json::Guid TranscriptIds::Grok(Part a) { return Xxh3("grok:" + Seed({a}, "")); }

json::Guid TranscriptIds::GrokUsage(Part a, Part b) { return Xxh3("grok:" + Seed({a, b}, ":usage:")); }

std::string TranscriptIds::GrokLineEventId(int32_t n, Part text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto digest = CanonicalDigest(Decimal(n) + "\n" + Seed({text}, ""));
  std::string out;
  out.reserve(32);
  for (uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

json::Guid TranscriptIds::GrokBotEntry(Part a, Part b, Part c) { return NamedUuid(kGrokBotNamespace, {a, b, c}); }

json::Guid TranscriptIds::MuseAssistantItem(Part a, Part b, int64_t n) {
  const std::string number = Decimal(n);
  return NamedUuid(kMuseAssistantNamespace, {a, b, number});
}

json::Guid TranscriptIds::OpenCode(std::string_view text) { return Xxh3OfText(text); }

json::Guid TranscriptIds::OpenCodeToolCall(Part a) { return Xxh3(Seed({a}, "") + ":call"); }

json::Guid TranscriptIds::OpenCodeToolResult(Part a) { return Xxh3(Seed({a}, "") + ":result"); }

json::Guid TranscriptIds::OpenCodeContent(Part a, int32_t index) { return Xxh3(Seed({a}, "") + ":" + Decimal(index)); }

json::Guid TranscriptIds::OpenCodeCall(Part message_id, Part part_id) {
  const std::string joined = Seed({message_id, part_id}, "/");
  return OpenCodeToolCall(joined);
}

json::Guid TranscriptIds::OpenCodeCallResult(Part message_id, Part part_id) {
  const std::string joined = Seed({message_id, part_id}, "/");
  return OpenCodeToolResult(joined);
}

json::Guid TranscriptIds::PiEntry(Part a, Part b, Part c) { return NamedUuid(kPiNamespace, {a, b, c}); }

json::Guid TranscriptIds::PiLine(Part a, Part b) { return Xxh3(Seed({a, b}, ":")); }

json::Guid TranscriptIds::PiHeaderLine(std::string_view line) { return Xxh3OfText(line); }

json::Guid TranscriptIds::NumberedLine(int32_t line_number, Part line) {
  return Xxh3(Decimal(line_number) + " " + Seed({line}, ""));
}

}  // namespace drav
