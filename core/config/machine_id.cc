/*
 * Gives a configuration root one random identity that several processes may race to create. Create
 * first tries to publish its own identifier without replacing a file, and if that fails it follows
 * what Read reports: use the stored id, wait and read again, or set a damaged file aside. No lock
 * is taken; the non-replacing publish picks the winner.
 */
#include "core/config/machine_id.h"


#include <unistd.h>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/logging/log.h"

namespace drav {
namespace {

// A well-formed file is a few dozen bytes; anything far larger is damaged.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string NewIdentifier() { return RandomHex(32); }

constexpr LogMessage kLogDamagedSetAside{1192991418, LogLevel::kWarning, "MachineIdDamagedSetAside",
                                         "The damaged machine identity at {Path} was set aside as {Aside}; a new "
                                         "identity replaces it"};
constexpr LogMessage kLogDamagedKept{1877545771, LogLevel::kWarning, "MachineIdDamagedKept",
                                     "The damaged machine identity at {Path} could not be set aside and is left as "
                                     "it is; this run uses an identity it does not store: {Failure}"};

const Logger& Log() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.config.machine_id");
  return logger;
}

}  // namespace

MachineId::MachineId(const ConfigRoot& root) : root_(root), path_(root.Path(kFileName)) {}

MachineIdRead MachineId::Read() const {
  auto text = SharedFileText::ReadAllTextShared(path_, kMaxFileBytes);
  if (!text) {
    const std::error_code& code = text.error().system;
    // A missing file sets neither flag, so Create stops reading and returns its own identifier
    // unstored.
    if (code == std::errc::no_such_file_or_directory) return {};
    // Size counts as damage and not as a reason to retry, since waiting would not shrink the file.
    if (code == std::errc::file_too_large) return {std::nullopt, /*damaged=*/true, false};
    return {std::nullopt, false, /*retry=*/true};
  }
  auto file = json::Read<MachineIdFile>(*text);
  // Trimming serves the blank test alone; the id is returned exactly as stored.
  if (!file || TrimAscii(file->id).empty()) return {std::nullopt, /*damaged=*/true, false};
  return {std::move(file->id), false, false};
}

Result<std::string> MachineId::Create() const {
  std::string fresh = NewIdentifier();
  // The directory must exist before the publish below can put a file in it.
  if (auto made = OwnerOnlyDirectory::Ensure(root_.Directory()); !made) return made.error();
  if (TryPublish(fresh, /*overwrite=*/false)) return fresh;

  MachineIdRead read = Read();
  // The count starts at 1 for the read above, so there are at most 51 reads with 50 waits of 20
  // ms, about one second in which this thread is blocked.
  for (int reads = 1; read.retry && reads < kMaxReads; ++reads) {
    WaitOnThisThread(SystemClock(), kRetryDelay);
    read = Read();
  }
  if (read.id) return std::move(*read.id);
  if (!read.damaged) return fresh;

  // A damaged file keeps its bytes for a person: it is moved aside, never
  // written over, and the new identity is published where it stood.
  Result<std::string> aside = MoveAside(path_, SystemClock().UtcNow());
  if (!aside) {
    Log().Log(kLogDamagedKept, path_, aside.error().message);
    return fresh;
  }
  Log().Log(kLogDamagedSetAside, path_, *aside);
  // The result is ignored on purpose: another process may have published since the move, and the
  // read that follows adopts whichever id now stands there.
  TryPublish(fresh, /*overwrite=*/false);
  read = Read();
  // If that read finds no id, this run still gets a usable one, though it is not the stored
  // identity.
  return read.id ? std::move(*read.id) : fresh;
}

bool MachineId::TryPublish(std::string_view id, bool overwrite) const {
  auto text = json::Write(MachineIdFile{std::string(id)});
  if (!text) return false;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = HiddenTemporaryName;
  // Not replacing: of two first writers one wins, the other reads its id.
  options.replace = overwrite;
  return WriteFileAtomic(path_, *text, options).has_value();
}

}  // namespace drav
