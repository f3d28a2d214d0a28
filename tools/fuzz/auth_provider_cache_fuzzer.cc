// Arbitrary bytes as the sign-in provider cache file: reading never crashes,
// and an upsert over any text gives a file whose new entry reads back fresh
// while an entry the old text served stays served.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/auth/auth_provider_discovery.h"

namespace {

using namespace drav;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr int64_t kNow = 1'700'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string other = "https://other.example";
  const auto before = AuthProviderCache::Read(text, other, kNow);
  (void)AuthProviderCache::ReadMachineTokenUrl(text, other, kNow);
  (void)AuthProviderCache::Read(text, "", kNow, 0);

  const std::string updated =
      AuthProviderCache::Upsert(text, "https://drav.example", "workos", kNow, std::string("https://t/oauth2/token"));
  Check(AuthProviderCache::Read(updated, "https://drav.example", kNow) == "workos");
  const auto url = AuthProviderCache::ReadMachineTokenUrl(updated, "https://drav.example", kNow);
  Check(url.first && url.second == "https://t/oauth2/token");
  Check(AuthProviderCache::Read(updated, other, kNow) == before);
  return 0;
}
