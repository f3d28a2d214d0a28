/*
 * Assembles what a review agent is launched with. Build loads the prompt template from the
 * embedded resources, fills in the pull request's details and describes the MCP server as a
 * command, arguments and environment. For a vendor whose traits ask for it, that description is
 * also serialized to a JSON file whose path joins the plan. A failed load or write comes back as
 * the error, never as a partly filled plan.
 */
#include "core/mcp/review_launch_builder.h"

#include <filesystem>

#include "core/base/embedded_resources.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/json/writer.h"

namespace drav {

namespace {

// The search resumes behind the inserted text, so a value containing its own placeholder is not
// expanded again. The placeholder must not be empty, or the loop would never run out of matches.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

Result<ReviewLaunchPlan> ReviewLaunchBuilder::Build(std::string_view vendor, const std::string& command,
                                                    const std::string& server_url, const std::string& owner,
                                                    const std::string& repo, int32_t pr_number) {
  Result<std::string> prompt = EmbeddedResources::Load("prompt-review.txt");
  if (!prompt) return prompt.error();
  const std::string number = std::to_string(pr_number);
  ReviewLaunchPlan plan;
  plan.system_prompt = std::move(*prompt);
  ReplaceAll(plan.system_prompt, "{prNumber}", number);
  ReplaceAll(plan.system_prompt, "{owner}", owner);
  ReplaceAll(plan.system_prompt, "{repo}", repo);
  plan.mcp.command = command;
  plan.mcp.args = {"mcp", "review", "--owner", owner, "--repo", repo, "--pr", number};
  plan.mcp.env = {{"DRAV_URL", server_url}};
  if (HostedVendorTraits::Of(vendor).review_mcp_config_file) {
    // Has to come after command, args and env are set, because the file is written from them.
    Result<std::string> path = WriteClaudeMcpConfig(plan.mcp);
    if (!path) return path.error();
    plan.mcp_config_path = std::move(*path);
  }
  return plan;
}

Result<std::string> ReviewLaunchBuilder::WriteClaudeMcpConfig(const ReviewMcpServer& server) {
  json::Writer writer(json::IndentedOptions());
  writer.BeginObject();
  writer.Name("mcpServers");
  writer.BeginObject();
  writer.Name(kServerId);
  writer.BeginObject();
  writer.Name("command");
  writer.String(server.command);
  writer.Name("args");
  writer.BeginArray();
  for (const std::string& arg : server.args) writer.String(arg);
  writer.EndArray();
  writer.Name("env");
  writer.BeginObject();
  for (const auto& [name, value] : server.env) {
    writer.Name(name);
    writer.String(value);
  }
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  // Checked before the file is created, so a document the writer rejects leaves nothing on disk.
  if (!writer.ok()) return Error::Make(ErrorReason::kInvalid, writer.error());

  std::error_code failed;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(failed);
  if (failed) return Error::FromErrno(failed.value(), "find the temporary directory", "");
  const std::string path = (directory / ("drav-review-" + RandomHex(32) + ".json")).string();
  // Owner-only and exclusive: the file names the server's URL and must not be
  // read, or planted beforehand, by another user of a shared /tmp.
  Result<UniqueFd> file = OwnerOnlyFile::CreateNew(path);
  if (!file) return file.error();
  if (const int err = WriteAll(file->get(), writer.text()); err != 0) {
    // Removes the partly written file. Reusing the error code keeps remove from throwing, and its
    // outcome is ignored so that the caller gets the write's own error.
    std::filesystem::remove(path, failed);
    return Error::FromErrno(err, "write", path);
  }
  return path;
}

}  // namespace drav
