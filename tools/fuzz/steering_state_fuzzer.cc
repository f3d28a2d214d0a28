// Arbitrary bytes as the steering state file: loading never crashes, an
// unreadable file is set aside and gives the empty state, and whatever loads
// saves and loads back equal.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/steering/mod_attachment_store.h"
#include "tools/process_scratch.h"

namespace {

using drav::tools::ScratchDirectory;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string directory = ScratchDirectory();
  for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry.path());
  const std::string path = directory + "/steering-attachments.json";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const ModAttachmentStore store(path, SystemClock(), Logger("fuzz"));
  const ModAttachmentFile loaded = store.Load();
  if (!std::filesystem::exists(path) && !(loaded == ModAttachmentFile::Empty())) std::abort();
  if (store.TrySave(loaded) && !(store.Load() == loaded)) std::abort();
  return 0;
}
