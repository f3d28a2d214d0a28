#include "recording/redaction/patterns/spaced_assignment_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(SpacedAssignmentPatternTest, ReplacesValuesOfSecretNames) {
  ExpectReplaced(SecretFamily::kSpacedAssignmentSecret,
                 {
                     {"api_key = abc", "api_key = [REDACTED]"},
                     {"API_KEY =abc", "API_KEY =[REDACTED]"},
                     {"db.password= abc", "db.password= [REDACTED]"},
                     {"MYPASS = abc", "MYPASS = [REDACTED]"},
                     {"pass = abc", "pass = [REDACTED]"},
                     {"Pass = abc", "Pass = [REDACTED]"},
                     // A bare value runs to the end of its line, its last blanks left out.
                     {"token = a b c  \nnext = 1", "token = [REDACTED]  \nnext = 1"},
                     {"token = a b\\nnext", "token = [REDACTED]\\nnext"},
                     {"x\\ntoken = a", "x\\ntoken = [REDACTED]"},
                     {"x\\nMYPASS = a", "x\\nMYPASS = [REDACTED]"},
                     // A quoted one to its unescaped closing quote.
                     {R"(token = "a\"b" c)", "token = [REDACTED] c"},
                     {R"(token = 'a\'b' c)", "token = [REDACTED] c"},
                     {R"(token = \"a\\\"b\" c)", "token = [REDACTED] c"},
                     {R"(token = "a\" c)", "token = [REDACTED] c"},
                     // Without blanks it is the shell-style family's; names that only hold
                     // a word in part, or none, stay.
                     {"token=abc", "token=abc"},
                     {"bypass = abc", "bypass = abc"},
                     {"tokenizer = abc", "tokenizer = abc"},
                     {"secretary.name = abc", "secretary.name = abc"},
                     {"api_key2 = abc", "api_key2 = [REDACTED]"},
                     {"tokens_used = abc", "tokens_used = [REDACTED]"},
                     {"monkey = abc", "monkey = abc"},
                     {"MyKey = abc", "MyKey = abc"},
                     // Comparisons, references and values already replaced stay.
                     {"token == abc", "token == abc"},
                     {"token != abc", "token != abc"},
                     {"token <= abc", "token <= abc"},
                     {"token >= abc", "token >= abc"},
                     {"token = $TOKEN", "token = $TOKEN"},
                     {"token = \"${TOKEN}\"", "token = \"${TOKEN}\""},
                     {"token = '{{ t }}'", "token = '{{ t }}'"},
                     {"token = os.environ.get('T')", "token = os.environ.get('T')"},
                     {"token = None", "token = None"},
                     {"token = Nonexistent", "token = [REDACTED]"},
                     {"token = $'abc'", "token = [REDACTED]"},
                     {"token = [REDACTED]; x", "token = [REDACTED]; x"},
                 });
}

}  // namespace
}  // namespace drav
