/*
 * Holds two fixed tables of atomic pointers, one slot per key: projectors and signal readers.
 * Register turns a key into its index and stores the pointer with release order; For finds the
 * same index and loads with acquire order, so a thread that sees a pointer also sees the object as
 * it was built before registration. Null answers both an unknown key and an empty slot.
 */
#include "transcripts/transcript_projection.h"

#include <utf8proc.h>

#include <array>
#include <atomic>
#include <iterator>
#include <string>

#include "core/base/utf8.h"

namespace drav {
namespace {

constexpr size_t kProjectorCount = std::size(TranscriptProjection::kKeys);
// The vendors whose transcript goes on the canonical route, which reads
// each line's signals: one key each, in harness order.
constexpr size_t kSignalCount = [] {
  size_t count = 0;
  for (const HostedVendorTraits& row : kHostedVendorTraits) count += row.canonical_route ? 1 : 0;
  return count;
}();
// Both passes test the same flag, so the keys exactly fill the array. Rows are picked by the
// harness value, so kHarnessNameRows must stay in the enum's order.
constexpr std::array<std::string_view, kSignalCount> kSignalKeys = [] {
  std::array<std::string_view, kSignalCount> keys{};
  size_t next = 0;
  for (const HostedVendorTraits& row : kHostedVendorTraits) {
    if (row.canonical_route) keys[next++] = kHarnessNameRows[static_cast<size_t>(row.harness)].vendor_id;
  }
  return keys;
}();

// The index is not checked here: callers pass only what IndexOf found in kKeys.
std::atomic<const ITranscriptProjection*>& ProjectorSlot(size_t index) {
  static std::atomic<const ITranscriptProjection*> slots[kProjectorCount] = {};
  return slots[index];
}

std::atomic<const ILineSignalReader*>& SignalSlot(size_t index) {
  static std::atomic<const ILineSignalReader*> slots[std::size(kSignalKeys)] = {};
  return slots[index];
}

// Lower case by the Unicode simple mappings, as a culture-free lower-casing
// does (the Kelvin sign becomes "k").
std::string LowerInvariant(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const size_t length = json::Utf8SequenceLength(p, end);
    // A byte that starts no sequence is copied as it is, one at a time, so the loop still
    // advances.
    if (length == 0) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    // The mapping can change the encoded length (the Kelvin sign's three bytes become one), hence
    // a separate output.
    const auto cp = static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(json::DecodeUtf8(p, length))));
    json::AppendUtf8(out, cp);
    p += length;
  }
  return out;
}

template <class Keys>
std::optional<size_t> IndexOf(const Keys& keys, std::string_view key) {
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace

const ITranscriptProjection* TranscriptProjection::For(std::string_view vendor) {
  auto index = IndexOf(kKeys, LowerInvariant(vendor));
  return index ? ProjectorSlot(*index).load(std::memory_order_acquire) : nullptr;
}

// Unlike For, this does not lower the key: "Grok-Bot" is refused here but found there. A second
// registration replaces the first.
bool TranscriptProjection::Register(std::string_view key, const ITranscriptProjection* projector) {
  auto index = IndexOf(kKeys, key);
  if (!index) return false;
  ProjectorSlot(*index).store(projector, std::memory_order_release);
  return true;
}

const ILineSignalReader* TranscriptSignals::For(const std::optional<std::string_view>& vendor) {
  if (!vendor) return nullptr;
  auto index = IndexOf(kSignalKeys, *vendor);
  return index ? SignalSlot(*index).load(std::memory_order_acquire) : nullptr;
}

bool TranscriptSignals::Register(std::string_view key, const ILineSignalReader* reader) {
  auto index = IndexOf(kSignalKeys, key);
  if (!index) return false;
  SignalSlot(*index).store(reader, std::memory_order_release);
  return true;
}

}  // namespace drav
