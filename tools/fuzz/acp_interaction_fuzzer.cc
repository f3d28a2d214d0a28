// What an ACP agent controls beyond the frame: form schemas, the model lists
// of a session result, tool-call announcements and the permission requests
// completed from them, a token command's output, and the reported-models
// file on disk. The first byte picks the target, the rest is the input.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "daemon/acp/acp_announced_tool_calls.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/borrowed_review.h"
#include "tools/process_scratch.h"

namespace {

using namespace drav;

void ClassifySchema(std::string_view input) {
  auto schema = json::ParseElement(input);
  if (!schema) return;
  ElicitationClassification c;
  std::string reason;
  if (!ElicitationSchemaClassifier::TryClassify(*schema, c, reason)) {
    if (reason.empty()) std::abort();
    return;
  }
  if (c.options.size() > ElicitationSchemaClassifier::kMaxOptions) std::abort();
  if ((c.kind == ElicitationKind::kFreeText) != c.options.empty()) std::abort();
  if (c.kind == ElicitationKind::kMultiSelect &&
      (!c.min_selections || !c.max_selections || *c.min_selections < 1 || *c.min_selections > *c.max_selections ||
       *c.max_selections > static_cast<int32_t>(c.options.size()))) {
    std::abort();
  }
}

void ResolveModels(std::string_view input) {
  auto result = json::ParseElement(input);
  if (!result) return;
  const auto models = AcpSessionModelList::Extract(*result);
  (void)AcpSessionModelList::ExtractCurrentModel(*result);
  for (const std::string request : {"a", "gpt", "o"}) {
    const auto resolved = AcpModelResolver::Resolve(request, models);
    if (!resolved) continue;
    bool offered = false;
    for (const auto& model : models) offered = offered || model.id == *resolved;
    if (!offered) std::abort();
  }
}

void CompleteToolCall(std::string_view input) {
  // The input is an announcement, a line feed, then a permission request's params.
  const size_t split = input.find('\n');
  if (split == std::string_view::npos) return;
  AcpAnnouncedToolCalls table;
  if (auto update = json::ParseElement(input.substr(0, split))) table.Observe(*update);
  auto params = json::ParseElement(input.substr(split + 1));
  if (!params) return;
  AcpRequest request;
  request.id = 3;
  request.method = "session/request_permission";
  request.params = *params;
  const AcpRequest completed = table.Complete(request);
  if (completed.id != request.id || completed.method != request.method || !completed.params) std::abort();
}

void ReadTokenLine(std::string_view input) {
  const auto token = BorrowedReviewTokenCommand::ReadTokenLine(input);
  if (token && (token->empty() || token->size() > 4 * BorrowedReviewTokenCommand::kMaxLineChars)) std::abort();
}

void ReadCatalog(std::string_view input) {
  const std::string directory = drav::tools::ScratchDirectory();
  {
    std::ofstream file(directory + "/cursor.json", std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const auto models = ReportedModelCatalog(directory).Read("cursor");
  if (!models) return;
  if (models->empty()) std::abort();
  for (const auto& model : *models) {
    if (model.value.empty() || model.label.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: ClassifySchema(input); break;
    case 1: ResolveModels(input); break;
    case 2: CompleteToolCall(input); break;
    case 3: ReadTokenLine(input); break;
    case 4: ReadCatalog(input); break;
  }
  return 0;
}
