#include "recording/redaction/secret_redactor.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/base/utf16_length.h"
#include "core/base/utf16_text.h"
#include "core/base/utf8.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "recording/redaction/redaction_scratch.h"

namespace drav {
namespace {

// The reader found text that is not exactly one JSON value.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// JSON that cannot be processed: too deep, a writer failure.
class JsonProcessingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RedactionOutputLimitError : public std::runtime_error {
 public:
  RedactionOutputLimitError() : std::runtime_error("The redacted line exceeds the output limit.") {}
};

// The reader and writer take one level more than the walk allows, so that
// the walk's own check, not theirs, refuses a container at kMaxDepth.
constexpr int kJsonDepth = SecretRedactor::kMaxDepth + 1;

// A transcript line is a vendor's program's text: a string cut between the
// halves of a surrogate pair keeps its line, the lone half read as U+FFFD.
json::Options ReaderOptions() {
  json::Options options = json::VendorInputOptions();
  options.max_depth = kJsonDepth;
  options.comments_as_tokens = true;
  return options;
}

json::Options WriterOptions() {
  json::Options options;
  options.escaping = json::Escaping::kRelaxed;
  options.max_depth = kJsonDepth;
  return options;
}

// Whether the current string or name holds a lone surrogate escape that the
// reader read as U+FFFD: the line is then written again, so that what leaves
// holds the replacement character and no escape a strict reader refuses.
// The scan of the escapes runs only for the rare text that holds U+FFFD.
bool HoldsReadLoneSurrogate(const json::Reader& reader) {
  return reader.Text().find("\xEF\xBF\xBD") != std::string_view::npos && reader.ReadLoneSurrogate();
}

// One pass of the token walk; with a writer, the rewritten line goes into
// it. Returns whether anything in the line must change.
bool Rewrite(std::string_view utf8, RedactionScratch& scratch, json::Writer* writer, const RedactionBudget& budget,
             const SecretPatterns& patterns) {
  json::Reader reader(utf8, ReaderOptions(), scratch.json_text);
  bool changed = false;
  bool pending_key = false;
  int secret_depth = -1;
  int name_counter = 0;
  bool value_done = false;
  while (!value_done || !reader.AtEnd()) {
    if (!reader.Read()) throw JsonSyntaxError(reader.TakeError().message);
    budget.Check();
    const json::Token token = reader.token();
    const int depth = reader.depth();
    const bool starts = token == json::Token::kBeginObject || token == json::Token::kBeginArray;
    if (starts && depth >= SecretRedactor::kMaxDepth) {
      throw JsonProcessingError("JSON depth exceeds the processing limit.");
    }
    const bool inside = secret_depth >= 0;
    switch (token) {
      case json::Token::kBeginObject:
      case json::Token::kBeginArray:
        if (pending_key && !inside) secret_depth = depth;
        if (writer != nullptr) token == json::Token::kBeginObject ? writer->BeginObject() : writer->BeginArray();
        pending_key = false;
        break;
      case json::Token::kEndObject:
      case json::Token::kEndArray:
        if (writer != nullptr) token == json::Token::kEndObject ? writer->EndObject() : writer->EndArray();
        if (inside && depth == secret_depth) secret_depth = -1;
        pending_key = false;
        break;
      case json::Token::kPropertyName: {
        const Text16 name = scratch.Units(reader.Text());
        if (HoldsReadLoneSurrogate(reader)) changed = true;
        const bool key_secret = inside || patterns.Matches(SecretFamily::kKeyName, name, budget);
        if (patterns.IsSecretItself(name, budget)) {
          changed = true;
          if (writer != nullptr) {
            char counted[32] = "[REDACTED]-";
            const auto end = std::to_chars(counted + 11, counted + sizeof(counted), ++name_counter).ptr;
            writer->Name(std::string_view(counted, static_cast<size_t>(end - counted)));
          }
        } else if (writer != nullptr) {
          writer->Name(reader.Text());
        }
        pending_key = key_secret;
        break;
      }
      case json::Token::kComment:
        changed = true;
        break;
      case json::Token::kString: {
        const Text16 value = scratch.Units(reader.Text());
        if (HoldsReadLoneSurrogate(reader)) changed = true;
        if (auto replacement = patterns.Redact(value, pending_key || inside, budget)) {
          changed = true;
          if (writer != nullptr) writer->String(scratch.Utf8(*replacement));
        } else if (writer != nullptr) {
          writer->String(reader.Text());
        }
        pending_key = false;
        break;
      }
      case json::Token::kNumber:
        if (writer != nullptr) writer->NumberText(reader.number_text());
        pending_key = false;
        break;
      case json::Token::kTrue:
      case json::Token::kFalse:
      case json::Token::kNull:
        if (writer != nullptr) {
          token == json::Token::kNull ? writer->Null() : writer->Bool(token == json::Token::kTrue);
        }
        pending_key = false;
        break;
      case json::Token::kNone:
        throw JsonProcessingError("Unhandled JSON token None.");
    }
    if (writer != nullptr) {
      if (!writer->ok()) throw JsonProcessingError(writer->error());
      if (writer->text().size() > SecretRedactor::kOutputLimitBytes) throw RedactionOutputLimitError();
    }
    if (depth == 0 && !starts && token != json::Token::kPropertyName && token != json::Token::kComment) {
      value_done = true;
    }
  }
  return changed;
}

// The rewritten line, or nothing when the line needs no change.
std::optional<std::string> RedactJsonStringValues(std::string_view line, const RedactionBudget& budget,
                                                  const SecretPatterns& patterns) {
  if (line.empty()) return std::nullopt;
  RedactionScratch::Lease scratch;
  if (!Rewrite(line, *scratch, nullptr, budget, patterns)) return std::nullopt;
  json::Writer writer(WriterOptions(), scratch->output);
  Rewrite(line, *scratch, &writer, budget, patterns);
  return std::string(writer.text());
}

int32_t Clamp32(size_t n) { return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max())); }

}  // namespace

RedactionOutcome SecretRedactor::RedactLineWithOutcome(std::string line) {
  const RedactionBudget budget(SystemClock(), RedactionBudget::kDefault);
  return RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
}

RedactionOutcome SecretRedactor::RedactLineWithOutcome(std::string line, const RedactionBudget& budget,
                                                       const SecretPatterns& patterns) {
  if (!json::IsValidUtf8(line)) line = json::ToValidUtf8(line);
  const size_t utf8_bytes = line.size();
  const size_t utf16_length = Utf16Length(line);
  auto lost = [&](RedactionLossReason reason) {
    return RedactionOutcome{std::string(utf16_length > kPlainTextLimitUnits ? kOversizeLossLine : kUnparsableLossLine),
                            reason, Clamp32(utf16_length), Clamp32(utf8_bytes)};
  };
  if (utf8_bytes > kInputLimitBytes) return lost(RedactionLossReason::kInputLimit);
  try {
    std::optional<std::string> result;
    std::optional<RedactionLossReason> loss;
    try {
      result = RedactJsonStringValues(line, budget, patterns);
    } catch (const JsonSyntaxError&) {
      if (utf16_length > kPlainTextLimitUnits) return lost(RedactionLossReason::kMalformedInput);
      result = ToUtf8(patterns.RedactSecrets(ToUtf16(line), budget));
      loss = RedactionLossReason::kMalformedInput;
    }
    budget.Check();
    if ((result ? result->size() : line.size()) > kOutputLimitBytes) return lost(RedactionLossReason::kOutputLimit);
    return RedactionOutcome{result ? std::move(*result) : std::move(line), loss, Clamp32(utf16_length),
                            Clamp32(utf8_bytes)};
  } catch (const MatchTimeoutError&) {
    return lost(RedactionLossReason::kRegexTimeout);
  } catch (const RedactionBudgetExceededError&) {
    return lost(RedactionLossReason::kRecordBudget);
  } catch (const RedactionOutputLimitError&) {
    return lost(RedactionLossReason::kOutputLimit);
  } catch (const JsonProcessingError&) {
    return lost(RedactionLossReason::kMalformedInput);
  }
}

}  // namespace drav
