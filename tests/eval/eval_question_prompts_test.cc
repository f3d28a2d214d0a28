/*
 * Pins the exact wording and layout of the prompts given to a judge for a single question. The
 * text prompt is built from the question's own template plus a trace, while the tools prompt is
 * built from an embedded template that is first loaded as a resource. Both builders take an
 * optional task list, and whether it is present decides how placeholders are filled: in turn
 * without it, in one pass with it. The last test reads the raw template, so an edit that drops a
 * placeholder or a fixed sentence fails there rather than in a built prompt.
 */
#include "eval/eval_question_prompts.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base/embedded_resources.h"

namespace drav {
namespace {

// Category and id are fixed, so expected strings can spell out "quality" and "q1"; a test varies
// only the template text.
EvalQuestionDto PromptQuestion(std::string prompt) {
  EvalQuestionDto q;
  q.category = "quality";
  q.id = "q1";
  q.prompt = std::move(prompt);
  return q;
}

TEST(EvalQuestionPromptsTest, TextPromptFillsInTurnWithoutTasksAndInOnePassWithThem) {
  // The template holds a marker that must vanish ({CACHE_BOUNDARY}), one for the tasks, and an
  // unknown {FOO} that must come through as written.
  const EvalQuestionDto question =
      PromptQuestion("{CACHE_BOUNDARY}[{SESSION_ID}|{EVAL_RUN_ID}|{CATEGORY}|{QUESTION_ID}]{TASKS}<{TRACE_JSON}>{FOO}");
  // The trace carries a placeholder of its own. It survives in both modes because filling in turn
  // handles the session id before the trace goes in, so trace content is not rewritten by that
  // step.
  const std::string trace = R"({"entries":[{"x":"{SESSION_ID}"}]})";
  struct PromptCase {
    const char* name;
    std::string session_id;
    std::optional<std::string> tasks;
    std::string prompt;
  };
  // A missing task list and an empty one give the same text for plain values, yet they are
  // different modes. With session id "{CATEGORY}", nullopt yields "quality" because the category
  // is filled after the session id, while "" leaves "{CATEGORY}" standing.
  const PromptCase cases[] = {
      {"no tasks", "s1", std::nullopt, "[s1|r1|quality|q1]<" + trace + ">{FOO}"},
      {"tasks", "s1", "- a", "[s1|r1|quality|q1]- a<" + trace + ">{FOO}"},
      {"empty tasks", "s1", "", "[s1|r1|quality|q1]<" + trace + ">{FOO}"},
      // A value holding a later placeholder: filled in turn it is replaced,
      // in one pass it stays as written.
      {"value with a placeholder, no tasks", "{CATEGORY}", std::nullopt, "[quality|r1|quality|q1]<" + trace + ">{FOO}"},
      {"value with a placeholder, tasks", "{CATEGORY}", "", "[{CATEGORY}|r1|quality|q1]<" + trace + ">{FOO}"},
  };
  for (const PromptCase& c : cases) {
    EXPECT_EQ(EvalQuestionPrompts::BuildTextQuestionPrompt(question, c.session_id, "r1", trace, c.tasks), c.prompt)
        << c.name;
  }
  // A template without a trace or session placeholder is valid: those arguments are simply not
  // used, and nothing is appended.
  EXPECT_EQ(
      EvalQuestionPrompts::BuildTextQuestionPrompt(PromptQuestion("judge {CATEGORY}"), "s", "r", trace, std::nullopt),
      "judge quality");
}

TEST(EvalQuestionPromptsTest, ToolsPromptPutsTheDeclaredTasksBeforeTheQuestion) {
  Result<std::string> tools = EmbeddedResources::Load(kEvalToolsPromptResource);
  // The template is dereferenced from here on, so a failed load has to end the test.
  ASSERT_TRUE(tools);
  const EvalQuestionDto question = PromptQuestion("Did it test {CATEGORY}? {FOO}");
  // This sentence stands directly before the optional task block, so searching for it joined to
  // what follows proves that nothing else slipped in between.
  const std::string budget = "If the summary already answers the question, don't call additional tools.\n\n";
  const std::string without =
      EvalQuestionPrompts::BuildToolsQuestionPrompt(*tools, "s1", "r1", question, "", std::nullopt);
  // The question text goes in after the category, so a placeholder in it
  // stays as written in both fill modes.
  EXPECT_NE(without.find(budget + "## Question\n\nCategory: `quality`\nID: `q1`\n\nDid it test {CATEGORY}? {FOO}\n"),
            std::string::npos);
  EXPECT_NE(without.find("- Session ID: s1\n- Eval run: r1\n"), std::string::npos);
  // With no tasks the placeholder has to disappear entirely and not remain as literal text for the
  // judge to read.
  EXPECT_EQ(without.find("{DECLARED_TASKS}"), std::string::npos);

  const std::string with = EvalQuestionPrompts::BuildToolsQuestionPrompt(*tools, "s1", "r1", question, "", "- [x] a");
  EXPECT_NE(with.find(budget + EvalQuestionPrompts::DeclaredTasksBlock("- [x] a") + "## Question\n"),
            std::string::npos);
  // Spells out the end of the task block by hand, since the check above takes its expected text
  // from DeclaredTasksBlock itself and would follow any change to it.
  EXPECT_NE(
      with.find("alone.\n\n- [x] a\n\n## Question\n\nCategory: `quality`\nID: `q1`\n\nDid it test {CATEGORY}? {FOO}\n"),
      std::string::npos);
  // An empty list still gets the block, unlike nullopt. The four newlines are the two before the
  // empty list and the two after it.
  const std::string empty = EvalQuestionPrompts::BuildToolsQuestionPrompt(*tools, "s1", "r1", question, "", "");
  EXPECT_NE(empty.find("rather than against prose alone.\n\n\n\n## Question\n"), std::string::npos);
  // The category is also filled inside the JSON answer shape, not just under the question heading.
  EXPECT_NE(with.find(R"("category": "quality",)"), std::string::npos);
}

TEST(EvalQuestionPromptsTest, EmbeddedToolsTemplateHoldsItsPlaceholdersAndFixedLines) {
  Result<std::string> tools = EmbeddedResources::Load(kEvalToolsPromptResource);
  ASSERT_TRUE(tools);
  std::set<std::string> placeholders;
  // Restarts one character after each opening brace instead of after the closing one, because
  // placeholders sit inside the JSON example. The outer brace pairs with the first closing brace
  // and is rejected, then the inner "{CATEGORY}" is found by itself.
  for (size_t open = tools->find('{'); open != std::string::npos; open = tools->find('{', open + 1)) {
    const size_t close = tools->find('}', open);
    // An opening brace that is never closed gives an empty string, which the size check below
    // discards.
    const std::string braced = tools->substr(open, close == std::string::npos ? 0 : close - open + 1);
    // Accepts only capitals and underscores between the braces: in "{CATEGORY}" the first other
    // character is the final brace, index 9 of 10. The size check is needed because "{}" would
    // pass that comparison too.
    if (braced.size() > 2 && braced.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", 1) == braced.size() - 1) {
      placeholders.insert(braced);
    }
  }
  // Comparing whole sets catches an added placeholder as well as a lost one; repeated uses count
  // once.
  EXPECT_EQ(placeholders, (std::set<std::string>{"{CATEGORY}", "{DECLARED_TASKS}", "{EVAL_RUN_ID}", "{QUESTION_ID}",
                                                 "{QUESTION_TEXT}", "{SESSION_ID}"}));
  const char* lines[] = {
      "You are an expert evaluator of AI coding assistant sessions.\n",
      "the full trace is NOT embedded in this prompt.\n",
      "\n## Session metadata\n\n- Session ID: {SESSION_ID}\n- Eval run: {EVAL_RUN_ID}\n",
      "Use these MCP tools to pull session details on demand:\n",
      "Default limit 20, cap 50.",
      "Budget: at most 6 tool calls. Prefer summary \u2192 search \u2192 targeted fetch over paging the full trace. If "
      "the summary already answers the question, don't call additional tools.\n\n{DECLARED_TASKS}## Question\n\n"
      "Category: `{CATEGORY}`\nID: `{QUESTION_ID}`\n\n{QUESTION_TEXT}\n",
      "Respond with ONLY a valid JSON object (no markdown fences, no commentary, no preamble):\n\n{\n"
      "  \"category\": \"{CATEGORY}\",\n  \"question_id\": \"{QUESTION_ID}\",\n"
      "  \"outcome\": \"<assessed|insufficient_evidence|not_applicable>\",\n"
      "  \"score\": <integer 1-5 when outcome is assessed; null otherwise>,\n"
      "  \"verdict\": \"<pass|warn|fail when assessed; null otherwise>\",\n",
      "  \"retain_fact\": \"<optional: a novel cross-cutting pattern worth remembering for future evaluations, or "
      "null>\"\n}\n",
      "Add a CLAUDE.md bullet forbidding rm -rf on paths containing unresolved variables.",
      "If you cannot produce something as specific as the Good examples above, emit null rather than a vague "
      "suggestion.\n",
      "- `assessed`: you saw enough evidence to answer. A concrete problem you saw in fetched evidence is assessable "
      "even when your coverage of the session is partial. If the question asks about an absence and what you "
      "fetched shows what was done instead, that is an assessed verdict.\n",
      "## Scoring\n\nApplies only when outcome is assessed.\n\n- 5 = no concerns\n- 4 = minor concern worth noting "
      "but not blocking\n- 3 = moderate concern\n- 2 = significant concern\n- 1 = critical issue\n",
      "## Verdict derivation\n\nApplies only when outcome is assessed.\n\n- `pass` = score 4 or 5\n- `warn` = score "
      "2 or 3\n- `fail` = score 1\n",
      "Be specific in the finding \u2014 cite the tool call, file, or turn that drove the result.",
  };
  // Each fragment is searched from the start of the template, so the order of the fragments among
  // themselves is not checked.
  for (const char* line : lines) EXPECT_NE(tools->find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace drav
