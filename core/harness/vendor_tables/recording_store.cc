#include "core/harness/vendor_tables/recording_store.h"

#include <array>
#include <stdexcept>

#include "core/base/unicode_space.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"

namespace drav {

namespace {

bool Blank(const std::optional<std::string>& text) { return !text || IsBlankText(*text); }

std::string TrimmedPhysical(std::string_view path) {
  std::string physical = PhysicalPath::Of(path);
  while (physical.size() > 1 && physical.back() == '/') physical.pop_back();
  return physical;
}

// The directory `levels` above `path`; none past the root.
std::optional<std::string> Above(std::string path, int levels) {
  for (int i = 0; i < levels; ++i) {
    if (path.empty() || path == "/") return std::nullopt;
    std::optional<std::string> parent = DirectoryPart(path);
    if (!parent) return std::nullopt;
    path = std::move(*parent);
  }
  return path;
}

}  // namespace

bool RecordingStore::Digits(std::string_view text, size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> RecordingStore::ClaudeStore(const std::optional<std::string>& transcript_path) {
  if (Blank(transcript_path)) return std::nullopt;
  const std::string path = PhysicalPath::Of(*transcript_path);
  if (path.size() < 6 || !path.ends_with(".jsonl")) return std::nullopt;
  const std::optional<std::string> projects = Above(path, 2);
  if (!projects || FileNamePart(*projects) != "projects") return std::nullopt;
  const std::optional<std::string> store = Above(*projects, 1);
  if (!store || *store == *projects) return std::nullopt;
  return TrimmedPhysical(*store);
}

std::optional<std::string> RecordingStore::CodexStore(const std::optional<std::string>& transcript_path) {
  if (Blank(transcript_path)) return std::nullopt;
  const std::string path = PhysicalPath::Of(*transcript_path);
  const std::string_view name = FileNamePart(path);
  if (name.size() <= 7 || !name.starts_with("rollout-") || !path.ends_with(".jsonl")) return std::nullopt;
  const std::optional<std::string> day = Above(path, 1);
  const std::optional<std::string> month = day ? Above(*day, 1) : std::nullopt;
  const std::optional<std::string> year = month ? Above(*month, 1) : std::nullopt;
  const std::optional<std::string> sessions = year ? Above(*year, 1) : std::nullopt;
  if (!sessions || !Digits(FileNamePart(*day), 2) || !Digits(FileNamePart(*month), 2) || !Digits(FileNamePart(*year), 4) ||
      FileNamePart(*sessions) != "sessions") {
    return std::nullopt;
  }
  const std::optional<std::string> store = Above(*sessions, 1);
  if (!store || *store == *sessions) return std::nullopt;
  return TrimmedPhysical(*store);
}

std::optional<std::string> RecordingStore::Rooted(const std::optional<std::string>& root,
                                                  const std::optional<std::string>& transcript_path) {
  if (!root || root->empty()) return std::nullopt;
  const std::string physical_root = TrimmedPhysical(*root);
  if (Blank(transcript_path)) return physical_root;
  const std::string transcript = PhysicalPath::Of(*transcript_path);
  if (transcript.empty()) return physical_root;
  const std::optional<std::string> directory = DirectoryPart(transcript);
  if (!directory) return std::nullopt;
  const std::string with_slash = physical_root == "/" ? "/" : physical_root + "/";
  const std::string directory_with_slash = *directory == "/" ? "/" : *directory + "/";
  if (directory_with_slash.starts_with(with_slash)) return physical_root;
  return std::nullopt;
}

namespace {

// The store of one vendor's transcript; the registry gives the folders of
// those whose store is a home or data directory.
using StoreOf = std::optional<std::string> (*)(const std::optional<std::string>& transcript_path,
                                               const HarnessRegistry& registry);

std::optional<std::string> NoStore(const std::optional<std::string>& /*transcript_path*/,
                                   const HarnessRegistry& /*registry*/) {
  return std::nullopt;
}

std::optional<std::string> ClaudeStoreOf(const std::optional<std::string>& transcript_path,
                                         const HarnessRegistry& /*registry*/) {
  return RecordingStore::ClaudeStore(transcript_path);
}

std::optional<std::string> CodexStoreOf(const std::optional<std::string>& transcript_path,
                                        const HarnessRegistry& /*registry*/) {
  return RecordingStore::CodexStore(transcript_path);
}

std::optional<std::string> CursorStoreOf(const std::optional<std::string>& transcript_path,
                                         const HarnessRegistry& registry) {
  return RecordingStore::Rooted(JoinPath(registry.Of<CursorHarness>().Paths().Home(), ".cursor"), transcript_path);
}

std::optional<std::string> OpenCodeStoreOf(const std::optional<std::string>& transcript_path,
                                           const HarnessRegistry& registry) {
  return RecordingStore::Rooted(registry.Of<OpenCodeHarness>().Paths().DataDir(), transcript_path);
}

struct StoreRow {
  HarnessId harness;
  StoreOf store;
};

constexpr std::array<StoreRow, kHarnessCount> kStores{{
    {HarnessId::kClaude, &ClaudeStoreOf},
    {HarnessId::kCodex, &CodexStoreOf},
    {HarnessId::kCursor, &CursorStoreOf},
    {HarnessId::kCopilot, &NoStore},
    {HarnessId::kGemini, &NoStore},
    {HarnessId::kKiro, &NoStore},
    {HarnessId::kPi, &NoStore},
    {HarnessId::kOpenCode, &OpenCodeStoreOf},
    {HarnessId::kAntigravity, &NoStore},
    {HarnessId::kMistralVibe, &NoStore},
    {HarnessId::kGrok, &NoStore},
    {HarnessId::kMuse, &NoStore},
}};
static_assert(RowsInHarnessOrder(kStores, &StoreRow::harness), "one recording-store row a harness, in harness order");

}  // namespace

std::optional<std::string> RecordingStore::Of(HarnessId vendor, const std::optional<std::string>& transcript_path,
                                              const HarnessRegistry& registry) {
  const int index = static_cast<int>(vendor);
  if (index < 0 || index >= kHarnessCount) return std::nullopt;
  try {
    return kStores[static_cast<size_t>(index)].store(transcript_path, registry);
  } catch (const std::logic_error&) {
    // A registry member of an unexpected type.
    return std::nullopt;
  }
}

}  // namespace drav
