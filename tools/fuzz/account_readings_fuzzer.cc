// Arbitrary bytes as a usage reading file and as an account registry: the
// readers never crash, and a reading file that loads writes back to text
// that loads to the same file.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/accounts/account_store.h"
#include "core/accounts/reading_store.h"

namespace {

using namespace drav;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (std::optional<ReadingFile> file = ReadingStore::Parse(text)) {
    Result<std::string> written = ReadingStore::Serialize(*file);
    if (written) {
      const std::optional<ReadingFile> again = ReadingStore::Parse(*written);
      Check(again.has_value());
      Check(ReadingStore::Serialize(*again).value() == *written);
    }
  }
  static const std::string directory = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "drav-account-readings-fuzzer";
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  std::ofstream(directory + "/accounts.json", std::ios::trunc | std::ios::binary) << text;
  (void)AccountStore(directory, SystemAtomicWriteCalls()).TryLoad();
  return 0;
}
