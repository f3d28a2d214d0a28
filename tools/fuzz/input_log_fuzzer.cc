// Arbitrary bytes as an input-log journal: loading never crashes, and a
// journal that loads unsuspended writes back and loads again to the same
// state.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/fs/atomic_write.h"
#include "recording/input_log.h"
#include "tools/process_scratch.h"

namespace {

const std::string& Directory() {
  static const std::string directory = drav::tools::ScratchDirectory();
  return directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  InputLogs logs(Directory(), SystemClock(), Logger("fuzz"));
  std::filesystem::create_directories(logs.Directory());
  const std::string path = logs.PathFor("k");
  if (!WriteFileAtomic(path, input, AtomicWriteOptions{.sync = false})) std::abort();

  const std::string legacy_path = logs.LegacyPathFor("k");
  InputLog loaded("k", path, legacy_path, SystemClock(), Logger("fuzz"));
  InputLogState state = loaded.Snapshot();
  if (!loaded.SuspendedReason()) {
    loaded.Acknowledge(state.acknowledged_through);  // changes nothing, writes nothing
    loaded.Suspend("fuzz");                          // writes the whole state
    loaded.Flush();
    InputLog again("k", path, legacy_path, SystemClock(), Logger("fuzz"));
    InputLogState reread = again.Snapshot();
    state.suspended = reread.suspended;
    state.suspended_at = reread.suspended_at;
    if (!(reread == state)) std::abort();
  }
  std::filesystem::remove(path);
  return 0;
}
