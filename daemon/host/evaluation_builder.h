#pragma once

// Server-driven evaluations: the judge's runs, the two judging routes, the
// repository context the judge is shown, the prepared runs kept between
// commands, and the runner that answers the server's evaluation commands.

#include <memory>

#include "core/base/shared.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/orchestrator_builder.h"

namespace drav {

class ClaudeCliRunner;
class EvalContextCache;
class EvalRunner;
class IEvaluationRequests;
class EvalService;
class EvidenceEvalRoute;
class IHostedService;
class JudgeToolsCommand;
class ProcessEnvironmentLookup;
class RepoEvalContextSource;
class RepoInstructionsReader;

struct EvaluationRuns {
  std::shared_ptr<ClaudeCliRunner> judge;
  std::shared_ptr<ProcessEnvironmentLookup> environment;
  std::shared_ptr<JudgeToolsCommand> tools_command;
  std::shared_ptr<EvalService> legacy;
  std::shared_ptr<EvidenceEvalRoute> evidence;
  std::shared_ptr<RepoInstructionsReader> instructions;
  std::shared_ptr<RepoEvalContextSource> repo_context;
  std::shared_ptr<EvalContextCache> cache;
  Shared<IEvaluationRequests> runner;
  // Gives back every prepared run when the daemon stops.
  Shared<IHostedService> cache_service;
  DRAV_MADE_PARTS(judge, environment, tools_command, legacy, evidence, instructions, repo_context, cache, runner,
                  cache_service)
};

// The runner answers over the hub connection and is admitted by the
// orchestration's fence; its runs live under "<state>/eval-runs".
EvaluationRuns BuildEvaluationRuns(const OrchestrationInputs& in, const Orchestration& orchestration);

}  // namespace drav
