// Arbitrary bytes as a transcript line into the line redactor: it never
// crashes, the line it gives never exceeds the 4 MiB output limit, and a
// line redacted as JSON (no loss) comes back as one valid JSON value. Each
// pattern family also runs alone over the bytes read as UTF-16 units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/json/reader.h"
#include "recording/redaction/secret_redactor.h"

namespace {

// Whether `text` is exactly one JSON value (comments refused, any depth the
// redactor allows).
bool IsOneJsonValue(std::string_view text) {
  drav::json::Options options;
  options.max_depth = drav::SecretRedactor::kMaxDepth + 1;
  drav::json::Reader reader(text, options);
  bool done = false;
  while (!done) {
    if (!reader.Read()) return false;
    const drav::json::Token token = reader.token();
    done = reader.depth() == 0 && token != drav::json::Token::kBeginObject &&
           token != drav::json::Token::kBeginArray && token != drav::json::Token::kPropertyName;
  }
  return reader.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  // Time is not the subject: a budget no input reaches on this machine.
  const RedactionBudget budget(SystemClock(), std::chrono::hours(1));
  std::string line(reinterpret_cast<const char*>(data), size);
  const RedactionOutcome outcome =
      SecretRedactor::RedactLineWithOutcome(line, budget, SecretPatterns::OutOfProcess());
  if (outcome.line.size() > SecretRedactor::kOutputLimitBytes) std::abort();
  if (!outcome.loss && !outcome.line.empty() && !IsOneJsonValue(outcome.line)) std::abort();
  if (outcome.loss && outcome.loss != RedactionLossReason::kMalformedInput &&
      outcome.line != SecretRedactor::kOversizeLossLine && outcome.line != SecretRedactor::kUnparsableLossLine) {
    std::abort();
  }

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const SecretPatterns& patterns = SecretPatterns::OutOfProcess();
  std::u16string out;
  for (size_t f = 0; f < kSecretFamilyCount; ++f) {
    const auto family = static_cast<SecretFamily>(f);
    if (family == SecretFamily::kKeyName) {
      (void)patterns.Matches(family, units, budget);
      continue;
    }
    const bool matches = patterns.Matches(family, units, budget);
    // The existence test and the replace-all agree.
    if (patterns.Replace(family, units, SecretPatterns::Template(family), budget, out) != matches) std::abort();
  }
  return 0;
}
