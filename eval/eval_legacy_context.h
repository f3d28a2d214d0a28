#pragma once

// What a legacy evaluation run keeps between its prepare, question and
// finalize steps: built by the preparation, then only read.

#include <functional>
#include <string>
#include <vector>

#include "core/config/profile.h"
#include "core/wire/eval_records.h"

namespace drav {

class HarnessRegistry;

struct EvalLegacyContext {
  std::string eval_run_id;
  // The requested session id escaped as a URI data string, for paths.
  std::string encoded_session_id;
  // The session id as the server's context answer states it.
  std::string session_id;
  // The eval-context body exactly as received: what a text prompt embeds.
  std::string trace_json;
  EvalContextResult context_result;
  EvalContextCompactionSummary compaction;
  std::string tools_prompt_template;
  std::string retrospective_prompt;
  std::string retrospective_prompt_version;
  std::vector<EvalQuestionDto> questions;
  // The judge model as requested, before JudgeModelFor.
  std::string model;
  // The trace is too large to embed: every question uses the judge's tools.
  bool force_tools = false;
  Profile profile;
  std::reference_wrapper<const HarnessRegistry> harnesses;
  // The repository block put ahead of every judge prompt of the run.
  std::string repo_context;
};

}  // namespace drav
