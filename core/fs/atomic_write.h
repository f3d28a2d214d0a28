#pragma once

// The one atomic-write helper every store of the daemon rests on, and the
// synced append of a journal. Failures are values: an Error whose subject is
// the path concerned and whose system error is the errno behind it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

struct AtomicWriteOptions {
  // Exact permission bits of the result (applied after creation, so the
  // umask cannot narrow them). When absent, an existing target keeps its
  // bits and a new file gets kOwnerOnlyFileMode.
  std::optional<mode_t> mode;
  // When the target is a symbolic link, replace the file at the end of the
  // link chain and keep the link; otherwise the link itself is replaced.
  bool follow_links = false;
  // fsync the temporary before the rename and the directory after it.
  bool sync = true;
  // Name of the temporary in the target's directory, given the target's
  // file name. Default: "<name>.<16 hex digits>.tmp". A name is created
  // exclusively, so it must be fresh (include random digits).
  std::function<std::string(std::string_view file_name)> temporary_name;
  // Asked just before the rename, once the temporary is complete: false
  // discards the temporary and fails the write with reason "aborted" (a
  // target that must not come back once something else removed it).
  std::function<bool()> still_wanted;
  // False: the result is published only where nothing stands yet
  // (ExclusivePublish); a target that is there fails the write with reason
  // "exists" and is left as it was.
  bool replace = true;
  // When set, the access and modification times of the result.
  std::optional<std::chrono::system_clock::time_point> times;
};

enum class AtomicWriteReason {
  // The write was given up before its rename (AtomicWriteOptions::still_wanted).
  kWriteAborted,
  // A write that must not replace found its target there (replace = false).
  kTargetExists,
};
constexpr std::string_view ReasonText(AtomicWriteReason reason) {
  switch (reason) {
    case AtomicWriteReason::kWriteAborted:
      return "aborted";
    case AtomicWriteReason::kTargetExists:
      return "exists";
  }
  return {};
}

// The temporary name of the stores whose leftovers are swept by that shape:
// "<name>.tmp-<8 hex digits>".
std::string DashedTemporaryName(std::string_view file_name);

// The file-system calls WriteFileAtomic makes to change anything, one a
// step, so that a test can fail each in turn. Each returns what the system
// call of its name returns and sets errno as it does.
class AtomicWriteCalls {
 public:
  virtual ~AtomicWriteCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
};

// The system's own calls: what every store writes through.
AtomicWriteCalls& SystemAtomicWriteCalls();

// Replaces `path` as a whole: writes a temporary beside the destination,
// syncs it, renames it over the destination and syncs the directory. Readers
// see the old or the new content, never a mix. On a failure before the
// rename the temporary is removed and the target is untouched; the directory
// is not created. A failure to sync the directory after the rename is
// reported, though the new content is then already in place.
Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             const AtomicWriteOptions& options = {});
// The same through `calls` (SystemAtomicWriteCalls() in WriteFileAtomic).
Result<void> WriteFileAtomicWith(AtomicWriteCalls& calls, const std::string& path, std::string_view content,
                                 const AtomicWriteOptions& options = {});

struct AppendOptions {
  // Creates a missing file with this mode; without it a missing file fails.
  std::optional<mode_t> create_mode;
  // Syncs the file's data before returning.
  bool sync = false;
};

// Appends `data` to `path` in one write, so that appenders of whole lines
// never interleave inside one. A symbolic link is refused (ELOOP). A failure
// may leave part of `data` at the end of the file.
Result<void> AppendToFile(const std::string& path, std::string_view data, const AppendOptions& options);

// The temporary name of the vendor configuration files the daemon replaces
// whole (Claude Code's ".claude.json", Codex's "config.toml"):
// "<name>.tmp-<pid>-<32 hex digits>".
std::string VendorTemporaryName(std::string_view file_name);

// The default temporary name of WriteFileAtomic for a target's file name.
std::string DefaultTemporaryName(std::string_view file_name);
// The file-name pattern (a glob) that DefaultTemporaryName's names match:
// "<name>.*.tmp", for owners that sweep the leftovers of a crashed writer.
std::string DefaultTemporaryPattern(std::string_view file_name);

// "<name>.<pid>.<32 hex digits>.tmp": the token files' temporaries, and those
// of writers that name the process behind a leftover.
std::string ProcessTemporaryName(std::string_view file_name);

// A temporary that directory listings skip: ".<name>.<32 hex digits>.tmp".
std::string HiddenTemporaryName(std::string_view file_name);

// "<name>.<32 hex digits>.tmp".
std::string WideTemporaryName(std::string_view file_name);

}  // namespace drav
