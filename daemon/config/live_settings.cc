/*
 * Publishes changing settings as whole immutable objects: a writer builds a new object and swaps
 * the atomic pointer, and a reader's shared_ptr keeps the object it loaded alive after later
 * swaps. Release stores pair with acquire loads, so a reader that sees a pointer also sees the
 * contents behind it. The Codex acknowledgement and failed registration only move to higher
 * generations, while for the advertisement and the error text the last store wins.
 */
#include "daemon/config/live_settings.h"

namespace drav {

namespace {

const std::shared_ptr<const UnattendedAdvertisement>& EmptyAdvertisement() {
  static const auto empty = std::make_shared<const UnattendedAdvertisement>();
  return empty;
}

// Moves an atomically held value forward: installs `next` only while its
// generation is newer than the held one, retrying after a lost race.
template <typename T>
bool AdvanceByGeneration(std::atomic<T>& held, T next, int64_t (*generation)(const T&)) {
  T current = held.load(std::memory_order_acquire);
  while (generation(next) > generation(current)) {
    // A failed exchange, which may also be spurious, reloads `current`, so the loop compares
    // generations again. With 3 held and 5 offered, if another thread installs 6 first, `current`
    // becomes 6, 5 > 6 fails and the result is false.
    if (held.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace

bool ConcurrentStringSet::Add(std::string key) {
  std::lock_guard lock(mutex_);
  return keys_.insert(std::move(key)).second;
}

bool ConcurrentStringSet::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.erase(key) > 0;
}

bool ConcurrentStringSet::Contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::vector<std::string> ConcurrentStringSet::Snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the lock is released, so the caller can walk it while other
  // threads change the set.
  return {keys_.begin(), keys_.end()};
}

// Both pointers start non-null because readers and the generation comparison dereference them. The
// error pointer stays null, which means no error.
LiveSettings::LiveSettings()
    : advertisement_(EmptyAdvertisement()), acknowledged_codex_(std::make_shared<const CodexTransportResolution>()) {}

std::shared_ptr<const UnattendedAdvertisement> LiveSettings::Advertisement() const {
  return advertisement_.load(std::memory_order_acquire);
}

void LiveSettings::Advertise(std::vector<UnattendedVendorCapability> capabilities, CodexTransportResolution codex) {
  advertisement_.store(std::make_shared<const UnattendedAdvertisement>(
                           UnattendedAdvertisement{std::move(capabilities), std::move(codex)}),
                       std::memory_order_release);
}

std::shared_ptr<const CodexTransportResolution> LiveSettings::AcknowledgedCodex() const {
  return acknowledged_codex_.load(std::memory_order_acquire);
}

bool LiveSettings::AcknowledgeCodex(const CodexTransportResolution& resolution) {
  using Held = std::shared_ptr<const CodexTransportResolution>;
  return AdvanceByGeneration<Held>(acknowledged_codex_, std::make_shared<const CodexTransportResolution>(resolution),
                                   [](const Held& held) { return held->generation; });
}

int64_t LiveSettings::CodexRegistrationFailedGeneration() const {
  return codex_registration_failed_generation_.load(std::memory_order_acquire);
}

// The held value starts at 0, so generation 0 is never recorded, and repeating a recorded
// generation returns false.
bool LiveSettings::CodexRegistrationFailed(const CodexTransportResolution& resolution) {
  return AdvanceByGeneration<int64_t>(codex_registration_failed_generation_, resolution.generation,
                                      [](const int64_t& held) { return held; });
}

std::optional<std::string> LiveSettings::ExperimentalSettingsError() const {
  const std::shared_ptr<const std::string> reason = experimental_settings_error_.load(std::memory_order_acquire);
  if (!reason) return std::nullopt;
  return *reason;
}

void LiveSettings::SetExperimentalSettingsError(std::optional<std::string> reason) {
  experimental_settings_error_.store(reason ? std::make_shared<const std::string>(std::move(*reason)) : nullptr,
                                     std::memory_order_release);
}

}  // namespace drav
