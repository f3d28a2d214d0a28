// Arbitrary bytes as the body of the policy judge's answer: the answer is
// always a result (a decision with its consultation and no failure class,
// or a pass-through with one), a readable answer writes back to itself, and
// the raw-payload cut of the same bytes is a prefix within the limit that
// never splits a character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const PolicyJudgeResult result = PolicyJudgeClient::Interpret(text);
  if (result.outcome == PolicyOutcome::kNone) {
    if (!result.failure_class || result.rationale) std::abort();
  } else if (result.failure_class || !result.consultation) {
    std::abort();
  }
  if (Result<PolicyJudgeResponseV1> read = json::Read<PolicyJudgeResponseV1>(text)) {
    const Result<std::string> written = json::Write(*read);
    if (!written || json::Read<PolicyJudgeResponseV1>(*written).value() != *read) std::abort();
  }

  const size_t limit = size == 0 ? 0 : data[0] % 64;
  bool cut = false;
  const std::string kept = PolicyWire::TruncateToUtf8Bytes(text, limit, cut);
  if (kept.size() > limit) std::abort();
  if (cut != (text.size() > limit) || !text.starts_with(kept)) std::abort();
  if (cut && json::IsValidUtf8(text) && !json::IsValidUtf8(kept)) std::abort();
  return 0;
}
