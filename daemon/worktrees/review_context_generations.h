#pragma once

// Review-context generations: each generation is one directory holding one
// manifest.json built from the source repository's index at one moment,
// written owner-only under a ".preparing-<id>" name, read back, validated,
// and only then published under its id. Only reserved paths are read from
// the index; for them the index must be clean (stage 0, regular files,
// strict UTF-8 names in NFC, no case-folding collision) or the whole
// generation is refused. Every git child runs through the runner; a failure
// leaves no preparing directory behind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/git/git_runner.h"
#include "daemon/worktrees/review_context_manifest.h"

namespace drav {

struct ReviewContextExtraction {
  std::vector<BorrowedReviewContextEntry> entries;
  std::vector<BorrowedReviewContextOmission> omissions;
  bool operator==(const ReviewContextExtraction&) const = default;
};

// The file's bytes; above kReviewContextManifestLimit refused unread.
Result<std::string> ReadManifestBytes(const std::string& path);
// Renames the preparing directory to root/id (never over an existing one).
Result<BorrowedReviewContextGeneration> PublishReviewContextGeneration(
    const BorrowedReviewContextGeneration& generation, std::string_view root);
// Whether names that differ only in letter case are different files here.
Result<bool> ProbeCaseSensitiveFileSystem(const std::string& directory);

class ReviewContextGenerations {
 public:
  // Blobs too large to include are hashed in chunks of this size at most.
  static constexpr size_t kHashChunkBytes = 64 * 1024;

  // `git` outlives the object and carries the clock of every git limit.
  explicit ReviewContextGenerations(GitRunner& git);

  // Writes, reads back and validates a generation under root/".preparing-"+id
  // (the StoragePath of the answer); any failure removes that directory.
  boost::asio::awaitable<Result<BorrowedReviewContextGeneration>> CreateReviewContextGenerationAsync(
      std::string source_directory, std::string root, std::string source_head, std::string index_listing,
      bool case_sensitive, ReservedPathTable reserved, CancelToken cancel);
  // The entries and omissions of the reserved paths of `ls-files --stage -z`
  // output, in index order.
  boost::asio::awaitable<Result<ReviewContextExtraction>> ExtractReviewContextEntriesAsync(
      std::string source_directory, std::string index_listing, bool case_sensitive, ReservedPathTable reserved,
      CancelToken cancel);
  // The blob's SHA-256 (lower case), streamed through the hash.
  boost::asio::awaitable<Result<std::string>> HashBlobSha256Async(std::string source_directory, std::string object_id,
                                                                 int64_t expected_size, std::string path,
                                                                 CancelToken cancel);

 private:
  GitRunner& git_;
};

}  // namespace drav
