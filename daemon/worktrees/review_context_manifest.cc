/*
 * Turns review-context manifests into JSON and back, and decides whether a parsed one is
 * acceptable. The generation writer calls Serialize, then Parse on the bytes it read back, then
 * Validate with the id, head and path set it expects. The path and object id rules are shared with
 * the index extraction, so writing and checking agree on them. Nothing here keeps state.
 */
#include "daemon/worktrees/review_context_manifest.h"

#include "core/base/ascii_text.h"
#include "core/base/base64.h"
#include "core/base/sha256_hex.h"
#include "core/base/utf16_text.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(BorrowedReviewContextManifest)

namespace drav {

namespace {

Error Invalid() { return Error::Make(kReasonInvalidManifest, std::string(kReasonInvalidManifest)); }

// The same two modes the extraction lets through: plain and executable files.
bool IsRegularIndexMode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

}  // namespace

Result<std::string> ReviewContextManifest::Serialize(const BorrowedReviewContextManifest& manifest) {
  return json::Write(manifest, json::ContextOptions());
}

Result<BorrowedReviewContextManifest> ReviewContextManifest::Parse(std::string_view bytes) {
  // A bare null is caught before the reader, so it gets the manifest's own reason.
  if (TrimAscii(bytes) == "null") return Invalid();
  return json::Read<BorrowedReviewContextManifest>(bytes, json::ContextOptions());
}

Result<std::string> ReviewContextManifest::DecodeBase64Strict(std::string_view text) {
  std::vector<uint8_t> bytes;
  if (!drav::DecodeBase64Strict(text, bytes)) {
    return Error::Make(ErrorReason::kInvalid, "The review context holds content that is not valid base64.");
  }
  return std::string(bytes.begin(), bytes.end());
}

// The drav:: prefix is needed: without it the name would resolve to this member, which would call
// itself without end.
std::string ReviewContextManifest::EncodeBase64(std::string_view bytes) { return drav::EncodeBase64(bytes); }

// Differs from byte order beyond the basic plane: U+1F600 starts with the unit D83D and so sorts
// before U+FF00, while in UTF-8 it sorts after it.
bool ReviewContextManifest::Utf16Less(std::string_view left, std::string_view right) {
  std::u16string a;
  std::u16string b;
  AppendUtf16(a, left);
  AppendUtf16(b, right);
  return a < b;
}

// Recomputes sizes and digests from the decoded content instead of relying on the stored values.
// Entries and omissions share one set of seen paths, so a path may appear once across both lists.
Result<void> ReviewContextManifest::Validate(const BorrowedReviewContextManifest& manifest,
                                             std::string_view generation_id, std::string_view source_head,
                                             const std::set<std::string>& expected_paths) {
  if (manifest.schema_version != 1) return Invalid();
  if (manifest.generation_id != generation_id || manifest.source_head != source_head) return Invalid();
  if (manifest.provenance != kReviewContextProvenance) return Invalid();
  if (manifest.working_tree_bytes || !manifest.unstaged_and_untracked_omitted) return Invalid();
  if (!manifest.entries || !manifest.omitted_for_capacity) return Invalid();
  std::set<std::string> seen;
  int64_t total = 0;
  for (const BorrowedReviewContextEntry& entry : *manifest.entries) {
    if (!expected_paths.contains(entry.path) || !seen.insert(entry.path).second) return Invalid();
    Result<std::string> bytes = DecodeBase64Strict(entry.base64);
    if (!bytes) return bytes.error();
    if (!IsRegularIndexMode(entry.index_mode)) return Invalid();
    if (static_cast<int64_t>(bytes->size()) != entry.byte_count) return Invalid();
    if (!EqualsIgnoreAsciiCase(entry.sha256, Sha256Hex(*bytes))) return Invalid();
    if (entry.text && *entry.text != *bytes) return Invalid();
    // Same overflow-free form as in the extraction. A negative byte_count cannot get here, since
    // it had to equal the decoded size above.
    if (entry.byte_count > kReviewContextContentCapacity - total) return Invalid();
    total += entry.byte_count;
  }
  for (const BorrowedReviewContextOmission& omission : *manifest.omitted_for_capacity) {
    if (!expected_paths.contains(omission.path) || !seen.insert(omission.path).second) return Invalid();
    if (!IsRegularIndexMode(omission.index_mode)) return Invalid();
    // An empty blob always fits the capacity, so it can never be a genuine omission.
    if (omission.byte_count < 1) return Invalid();
    if (!IsValidObjectId(omission.blob_object_id)) return Invalid();
    if (!IsLowercaseSha256(omission.sha256)) return Invalid();
  }
  // The loops refuse unexpected and repeated paths; this comparison catches expected ones that are
  // missing.
  if (seen != expected_paths) return Invalid();
  return {};
}

// Accepts 40 hex digits (SHA-1) or 64 (SHA-256) in either case. An id of zeros only is refused, as
// git uses it to mean no object.
bool ReviewContextManifest::IsValidObjectId(const std::optional<std::string>& value) {
  if (!value || (value->size() != 40 && value->size() != 64)) return false;
  bool non_zero = false;
  for (char c : *value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    if (c != '0') non_zero = true;
  }
  return non_zero;
}

bool ReviewContextManifest::IsLowercaseSha256(const std::optional<std::string>& value) {
  if (!value || value->size() != 64) return false;
  for (char c : *value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Bytes outside A-Z are compared as they are, so accented letters that differ in case stay
// different.
bool ReviewContextManifest::AsciiPathEquals(std::string_view left, std::string_view right, bool case_sensitive) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    char a = left[i];
    char b = right[i];
    if (!case_sensitive) {
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 0x20);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 0x20);
    }
    if (a != b) return false;
  }
  return true;
}

// The first table row that matches decides, and the key returned is the table's spelling rather
// than the path's.
std::pair<std::optional<std::string>, ReservedPathMatch> ReviewContextManifest::ClassifyReservedPath(
    std::string_view path_bytes, const ReservedPathTable& reserved, bool case_sensitive) {
  for (const auto& [key, bytes] : reserved) {
    if (AsciiPathEquals(path_bytes, bytes, case_sensitive)) return {key, ReservedPathMatch::kExact};
    const size_t n = bytes.size();
    // The length test keeps the index in range, and the slash keeps the match to whole components:
    // with "a" reserved, "a/b" is inside but "ab" is not.
    if (n < path_bytes.size() && path_bytes[n] == '/' && AsciiPathEquals(path_bytes.substr(0, n), bytes, case_sensitive)) {
      return {key, ReservedPathMatch::kInside};
    }
  }
  return {std::nullopt, ReservedPathMatch::kNone};
}

}  // namespace drav
