/*
 * Builds review-context generations out of a git index listing. The listing is filtered down to
 * reserved paths, whose blobs are read through git and either embedded or, once the content
 * capacity is used up, recorded by digest alone. The result is sorted, serialized, written to a
 * preparing directory, read back and validated, and the bytes read back are what the generation
 * carries. Publishing is a separate later step that renames the directory to its id, so the caller
 * decides when a generation becomes visible. A case probe for directories is here too; its kind of
 * answer is what the path matching takes as case_sensitive.
 */
#include "daemon/worktrees/review_context_generations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/base/unicode_normalization.h"
#include "core/base/utf8.h"
#include "core/fs/contained_path.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/worktree_layout.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Shared start of the refusal reasons: Refuse("unmerged_index") gives
// "borrowed_snapshot_review_context_unmerged_index".
constexpr std::string_view kPrefix = "borrowed_snapshot_review_context_";

Error Refuse(std::string_view what) { return ReasonRefusal(std::string(kPrefix) + std::string(what)); }

Error Refuse(std::string_view what, std::string_view path) {
  return ReasonRefusal(std::string(kPrefix) + std::string(what), path);
}

// Common settings for the git cat-file calls below, so all of them run with the same timeout and
// containment.
GitRunSpec BlobSpec(const std::string& directory) {
  GitRunSpec spec;
  spec.directory = directory;
  spec.timeout = GitRunner::kGitTimeout;
  spec.contained = true;
  return spec;
}

std::optional<int64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  // from_chars would accept a leading minus, so every character is checked to be a digit first.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int64_t ends here as nullopt instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The stage as a decimal integer, surrounding white space and a sign allowed.
std::optional<int64_t> ParseStage(std::string_view text) {
  text = TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<int64_t> value = ParseDigits(text);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// Takes a blob's output as it arrives and keeps only the running hash and the byte count, so
// memory use does not grow with the blob.
class HashSink final : public OutputSink {
 public:
  void Consume(std::string_view bytes) override {
    // The runner hands over what one read gave; the hash takes at most a
    // chunk at a time.
    while (!bytes.empty()) {
      const std::string_view chunk = bytes.substr(0, ReviewContextGenerations::kHashChunkBytes);
      stream.Update(chunk);
      count += static_cast<int64_t>(chunk.size());
      bytes.remove_prefix(chunk.size());
    }
  }
  Sha256Stream stream;
  // Compared with the size git reported earlier, to notice output that was cut short or differs.
  int64_t count = 0;
};

// The mode and object of an index record whose path is reserved: a
// regular file's blob at stage 0.
struct IndexRecordHeader {
  std::string mode;
  std::string object_id;
};

// Expects three fields, such as "100644", an object id and "0". The checks run from shape to
// meaning, so a malformed header is refused as a bad listing before its stage, id or mode is
// judged.
Result<IndexRecordHeader> ParseIndexRecordHeader(std::string_view header, const std::string& path) {
  if (header.empty() || !json::IsValidUtf8(header)) return Refuse("invalid_index_listing");
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find(' ', at);
    if (end == std::string_view::npos) end = header.size();
    // Empty fields are dropped, so repeated, leading or trailing spaces do not change the field
    // count.
    if (end > at) fields.push_back(header.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() != 3) return Refuse("invalid_index_listing");
  IndexRecordHeader parsed{.mode = std::string(fields[0]), .object_id = std::string(fields[1])};
  const std::optional<int64_t> stage = ParseStage(fields[2]);
  if (!stage) return Refuse("invalid_index_listing");
  // Stages 1 to 3 are the sides of an unresolved merge, so there is no single staged content to
  // freeze.
  if (*stage >= 1 && *stage <= 3) return Refuse("unmerged_index", path);
  if (*stage != 0) return Refuse("invalid_index_listing");
  if (!ReviewContextManifest::IsValidObjectId(parsed.object_id)) return Refuse("invalid_object_id", path);
  // Shuts out symbolic links (120000) and submodule entries (160000), which have no regular file
  // content.
  if (parsed.mode != "100644" && parsed.mode != "100755") return Refuse("non_regular_mode", path);
  return parsed;
}

}  // namespace

ReviewContextGenerations::ReviewContextGenerations(GitRunner& git) : git_(git) {}

// Walks the listing once and asks git for the type, size and content of each reserved path. The
// first irregularity in a reserved path ends the whole extraction. Arguments are taken by value
// because views into the listing are used across suspensions.
asio::awaitable<Result<ReviewContextExtraction>> ReviewContextGenerations::ExtractReviewContextEntriesAsync(
    std::string source_directory, std::string index_listing, bool case_sensitive, ReservedPathTable reserved,
    CancelToken cancel) {
  ReviewContextExtraction extraction;
  int64_t total = 0;
  std::set<std::string> taken;
  NulRecordReader reader(index_listing);
  for (;;) {
    Result<std::optional<std::string_view>> next = reader.Next();
    if (!next) co_return next.error();
    if (!*next) break;
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const std::string_view record = **next;
    const size_t tab = record.find('\t');
    // Without a tab there is no path in the record, so it cannot name a reserved one.
    if (tab == std::string_view::npos) continue;
    const std::string_view header = record.substr(0, tab);
    const std::string_view path_bytes = record.substr(tab + 1);
    auto [key, match] = ReviewContextManifest::ClassifyReservedPath(path_bytes, reserved, case_sensitive);
    // The strict checks start after this line, so unusual names elsewhere in the repository do not
    // cause a refusal.
    if (match == ReservedPathMatch::kNone) continue;
    if (!json::IsValidUtf8(path_bytes)) co_return Refuse("invalid_path_encoding");
    const std::string path(path_bytes);
    // With "a" reserved, an index entry "a/b" means that "a" is a directory, so there is no single
    // file to capture.
    if (match == ReservedPathMatch::kInside) co_return Refuse("reserved_path_is_directory", path);
    if (path.find_first_of("\\\r\n") != std::string::npos || !UnicodeNormalization::IsNfc(path)) {
      co_return Refuse("invalid_path_encoding", path);
    }
    Result<IndexRecordHeader> parsed = ParseIndexRecordHeader(header, path);
    if (!parsed) co_return parsed.error();
    const std::string& mode = parsed->mode;
    const std::string& object_id = parsed->object_id;

    Result<std::string> type = co_await git_.RunGitCapture(BlobSpec(source_directory), {"cat-file", "-t", object_id});
    if (!type) co_return type.error();
    if (TrimAscii(*type) != "blob") co_return Refuse("non_blob_object", path);
    // Keyed by the table's spelling, not the path's. When case is ignored, "X.json" and "x.json"
    // both map to one key and the second is refused.
    if (!taken.insert(*key).second) co_return Refuse("path_collision", path);
    Result<std::string> size_text = co_await git_.RunGitCapture(BlobSpec(source_directory), {"cat-file", "-s", object_id});
    if (!size_text) co_return size_text.error();
    const std::optional<int64_t> size = ParseDigits(TrimAscii(*size_text));
    if (!size) co_return Refuse("non_blob_object", path);

    // Subtracting from the capacity keeps the comparison from overflowing for a huge size, as
    // total never exceeds the capacity. With total at 200000, a blob of 62144 bytes still fits and
    // one of 62145 is omitted.
    if (*size > kReviewContextContentCapacity - total) {
      Result<std::string> digest = co_await HashBlobSha256Async(source_directory, object_id, *size, path, cancel);
      if (!digest) co_return digest.error();
      extraction.omissions.push_back({path, mode, object_id, *size, *digest});
      // An omitted blob adds nothing to total, so a smaller one later in the listing can still be
      // embedded.
      continue;
    }
    total += *size;
    Result<std::string> bytes = co_await git_.RunGitCaptureBytes(BlobSpec(source_directory), cancel,
                                                                 {"cat-file", "blob", object_id});
    if (!bytes) co_return bytes.error();
    // The capacity was charged with the reported size, so the bytes received must match it.
    if (static_cast<int64_t>(bytes->size()) != *size) co_return Refuse("blob_size_changed", path);
    BorrowedReviewContextEntry entry{path, mode, object_id, *size, Sha256Hex(*bytes),
                                     ReviewContextManifest::EncodeBase64(*bytes), std::nullopt};
    // The text is a readable extra; base64 holds the content in every case, including bytes that
    // are not UTF-8.
    if (json::IsValidUtf8(*bytes)) entry.text = *bytes;
    extraction.entries.push_back(std::move(entry));
  }
  co_return extraction;
}

// Serves blobs that are not embedded: their content is hashed as it streams by and then dropped.
// The path is used only to name the file in a refusal.
asio::awaitable<Result<std::string>> ReviewContextGenerations::HashBlobSha256Async(std::string source_directory,
                                                                         std::string object_id, int64_t expected_size,
                                                                         std::string path, CancelToken cancel) {
  HashSink sink;
  std::vector<std::string> args{"cat-file", "blob", object_id};
  Result<GitCaptureResult> run = co_await git_.RunGitStreamingStdout(BlobSpec(source_directory), sink, cancel, args);
  if (!run) co_return run.error();
  // A streaming run can return a result even though git failed, so the exit code is checked before
  // the count and digest are used.
  if (run->exit_code != 0) {
    co_return Error::Make(ErrorReason::kInvalidOperation, "git cat-file blob " + object_id + " failed: " + run->stderr_text);
  }
  if (sink.count != expected_size) co_return Refuse("blob_size_changed", path);
  std::optional<std::string> digest = sink.stream.FinishHex();
  if (!digest) co_return Error::Make(ErrorReason::kIo, "The SHA-256 of blob " + object_id + " could not be computed.");
  co_return *digest;
}

// Opens first and examines the descriptor afterwards, so the type and size checks concern the very
// file that is read. O_NOFOLLOW makes the open fail when the last path component is a symbolic
// link.
Result<std::string> ReadManifestBytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::FromErrno(errno, "Cannot examine", path);
  if (!S_ISREG(info.st_mode)) return Error::Make(ErrorReason::kInvalid, "'" + path + "' is not a regular file.");
  // The limit is inclusive: 4194304 bytes are accepted, one more is refused.
  if (info.st_size > kReviewContextManifestLimit) {
    return Error::Make(kReasonManifestTooLarge, std::string(kReasonManifestTooLarge));
  }
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  // One read may return less than asked, so reading goes on until the size seen by fstat is
  // reached. Bytes appended after that are not read, and an earlier end is an error.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot read", path);
    if (n == 0) return Error::Make(ErrorReason::kIo, "'" + path + "' ended before its length.");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Runs the steps from extraction to validation in one closure, so that every failure after the id
// is chosen passes through the single cleanup at the end. On success storage_path still names the
// preparing directory, and publishing is left to the caller.
asio::awaitable<Result<BorrowedReviewContextGeneration>> ReviewContextGenerations::CreateReviewContextGenerationAsync(
    std::string source_directory, std::string root, std::string source_head, std::string index_listing,
    bool case_sensitive, ReservedPathTable reserved, CancelToken cancel) {
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(root); !made) co_return made.error();
  const std::string id = RandomHex(32);
  const std::string preparing = JoinPath(root, ".preparing-" + id);
  // Named before the co_await: a temporary closure there is a known hazard.
  auto build = [&]() -> asio::awaitable<Result<BorrowedReviewContextGeneration>> {
    if (Result<void> dir = ContainedTree::CreateOwnerOnlyDirectory(preparing); !dir) co_return dir.error();
    Result<ReviewContextExtraction> extracted = co_await ExtractReviewContextEntriesAsync(
        source_directory, std::move(index_listing), case_sensitive, std::move(reserved), cancel);
    if (!extracted) co_return extracted.error();
    // Gathered before the lists are moved into the manifest. Validation later compares this set
    // with the parsed file, so a path lost or added in serialization is caught.
    std::set<std::string> expected;
    for (const auto& entry : extracted->entries) expected.insert(entry.path);
    for (const auto& omission : extracted->omissions) expected.insert(omission.path);

    BorrowedReviewContextManifest manifest;
    manifest.schema_version = 1;
    manifest.generation_id = id;
    manifest.source_head = source_head;
    manifest.provenance = std::string(kReviewContextProvenance);
    manifest.working_tree_bytes = false;
    manifest.unstaged_and_untracked_omitted = true;
    manifest.content_warning = std::string(kReviewContextContentWarning);
    auto by_path = [](const auto& a, const auto& b) { return ReviewContextManifest::Utf16Less(a.path, b.path); };
    // The listing comes in git's byte order; sorting makes the order in the manifest follow UTF-16
    // code units instead.
    std::stable_sort(extracted->entries.begin(), extracted->entries.end(), by_path);
    std::stable_sort(extracted->omissions.begin(), extracted->omissions.end(), by_path);
    manifest.entries = std::move(extracted->entries);
    manifest.omitted_for_capacity = std::move(extracted->omissions);
    Result<std::string> json = ReviewContextManifest::Serialize(manifest);
    if (!json) co_return json.error();
    // Checked before writing, with the same limit that ReadManifestBytes applies when reading
    // back.
    if (static_cast<int64_t>(json->size()) > kReviewContextManifestLimit) {
      co_return Error::Make(kReasonManifestTooLarge, std::string(kReasonManifestTooLarge));
    }
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const std::string file = JoinPath(preparing, "manifest.json");
    if (Result<void> written = ContainedTree::WriteOwnerOnlyFile(file, *json); !written) co_return written.error();
    // From here on the bytes on disk are used, not the string in memory, so what is validated is
    // what was actually stored.
    Result<std::string> back = ReadManifestBytes(file);
    if (!back) co_return back.error();
    Result<BorrowedReviewContextManifest> parsed = ReviewContextManifest::Parse(*back);
    if (!parsed) co_return parsed.error();
    if (Result<void> valid = ReviewContextManifest::Validate(*parsed, id, source_head, expected); !valid) {
      co_return valid.error();
    }
    co_return BorrowedReviewContextGeneration{id, preparing, std::make_shared<const std::string>(std::move(*back))};
  };
  Result<BorrowedReviewContextGeneration> made = co_await build();
  // The result of the deletion is dropped so that the caller sees the error that stopped the
  // build.
  if (!made) (void)ContainedTree::DeleteTreeNoFollow(preparing);
  co_return made;
}

// The rename makes the finished directory appear under its id in one step, or fails if that id
// exists. The argument is not changed: its storage_path is stale after success, so callers must go
// on with the returned copy, which shares the same JSON buffer.
Result<BorrowedReviewContextGeneration> PublishReviewContextGeneration(
    const BorrowedReviewContextGeneration& generation, std::string_view root) {
  const std::string target = JoinPath(root, generation.id);
  if (::renameat2(AT_FDCWD, generation.storage_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return Error::FromErrno(errno, "Cannot publish the review context as", target);
  }
  BorrowedReviewContextGeneration published = generation;
  published.storage_path = target;
  return published;
}

// Creates a file ending in "a" and looks for the same name ending in "A". If that is found, the
// file system folds case and the answer is false. O_EXCL ensures the probe made the file itself.
// Both names are unlinked whatever the outcome; an unlink that finds nothing does no harm.
Result<bool> ProbeCaseSensitiveFileSystem(const std::string& directory) {
  const std::string base = JoinPath(directory, "case-probe-" + RandomHex(32));
  const std::string lower = base + "a";
  const std::string upper = base + "A";
  Result<bool> answer = [&]() -> Result<bool> {
    UniqueFd fd(::open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Error::FromErrno(errno, "Cannot create", lower);
    struct stat info {};
    if (::lstat(lower.c_str(), &info) != 0) return Refuse("case_probe_failed");
    return ::lstat(upper.c_str(), &info) != 0;
  }();
  ::unlink(lower.c_str());
  ::unlink(upper.c_str());
  return answer;
}

}  // namespace drav
