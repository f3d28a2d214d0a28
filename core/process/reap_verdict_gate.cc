/*
 * Puts the reap and the status sends in one order by running both under a single mutex. A send
 * therefore either starts before the verdict exists or sees it, and Seal uses the same lock to
 * close the gate to later reaps.
 */
#include "core/process/reap_verdict_gate.h"

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"

namespace drav {

bool ReapVerdictGate::TryStartReap(std::string_view reason, const std::function<Task()>& start_reap) {
  std::lock_guard lock(mutex_);
  if (sealed_ || reaping_) return false;
  reaping_ = true;
  const bool inside = launch_window_.IsOpen();
  reap_ = start_reap ? start_reap() : nullptr;
  verdict_ = TerminationVerdict{.reason = SanitizeReason(reason), .reaped_inside_launch_window = inside};
  return true;
}

std::optional<TerminationVerdict> ReapVerdictGate::ReadVerdict() const {
  std::lock_guard lock(mutex_);
  return verdict_;
}

bool ReapVerdictGate::TryInitiateNonFailureStatusSend(const std::function<Task()>& send, Task& sent) {
  std::lock_guard lock(mutex_);
  // A reap outside the launch window does not hold back the send; only a verdict from inside it
  // does.
  if (verdict_ && verdict_->reaped_inside_launch_window) {
    sent = nullptr;
    return false;
  }
  sent = send ? send() : nullptr;
  return true;
}

ReapVerdictGate::Task ReapVerdictGate::TakeReap() const {
  std::lock_guard lock(mutex_);
  return reap_;
}

ReapVerdictGate::Task ReapVerdictGate::Seal() {
  std::lock_guard lock(mutex_);
  // A concurrent TryStartReap has either finished, so its task is returned here, or will find the
  // flag and refuse.
  sealed_ = true;
  return reap_;
}

std::string ReapVerdictGate::SanitizeReason(std::string_view reason, size_t limit) {
  std::string flat;
  flat.reserve(reason.size());
  for (size_t i = 0; i < reason.size(); ++i) {
    // Skips the first half of a CR LF pair, so "a\r\nb" gives one space, not two.
    if (reason[i] == '\r' && i + 1 < reason.size() && reason[i + 1] == '\n') ++i;
    flat.push_back(reason[i] == '\r' || reason[i] == '\n' ? ' ' : reason[i]);
  }
  const std::string_view trimmed = TrimAscii(flat);
  // Count UTF-16 units; a byte that is not UTF-8 counts as one unit.
  const auto* p = reinterpret_cast<const unsigned char*>(trimmed.data());
  const auto* end = p + trimmed.size();
  size_t units = 0;
  size_t cut = trimmed.size();
  for (const auto* at = p; at < end;) {
    size_t length = json::Utf8SequenceLength(at, end);
    if (length == 0) length = 1;
    const size_t width = length == 4 ? 2 : 1;
    // Keeps the first overflow position while counting goes on. With a limit of 500, 499 units
    // followed by a four-byte character make 501, so the cut falls before that character.
    if (units + width > limit && cut == trimmed.size()) cut = static_cast<size_t>(at - p);
    units += width;
    at += length;
  }
  if (units <= limit) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "\u2026";
}

}  // namespace drav
