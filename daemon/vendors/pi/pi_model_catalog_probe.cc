#include "daemon/vendors/pi/pi_model_catalog_probe.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/fs/no_follow_tree.h"
#include "core/fs/owner_only.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/process/process_spawn.h"
#include "daemon/vendors/pi/pi_launch_environment.h"
#include "daemon/vendors/pi/pi_rpc_child.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPiLatestSuffix = "(latest)";

struct PiListedModel {
  std::string id;
  std::string provider;
  std::string display;
  bool alias = false;
};

std::string PiStderrExcerpt(const LineProtocolChild& process) {
  return std::string(Utf16Prefix(process.StderrText().value_or(""), PiModelCatalogProbe::kStderrExcerpt));
}

std::string PiDeadlineText(std::chrono::nanoseconds deadline) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()) + " ms";
}

// Makes `directory` an empty, real directory.
Result<void> PiEmptyProbeDirectory(const std::string& directory) {
  std::error_code ec;
  if (std::filesystem::symlink_status(directory, ec).type() != std::filesystem::file_type::not_found) {
    if (Result<void> deleted = NoFollowTree::Delete(directory); !deleted) return deleted;
  }
  return OwnerOnlyDirectory::Ensure(directory);
}

}  // namespace

PiModelCatalogProbe::Parsed PiModelCatalogProbe::Parse(std::string_view line) {
  if (IsBlankText(line)) return {};
  Result<json::JsonElement> parsed = json::ParseElement(line, json::VendorInputOptions());
  if (!parsed) return {};
  const json::MemberViews root(*parsed);
  if (root.String("type") != "response" || root.String("command") != "get_available_models") return {};
  Parsed answer{.answered = true};
  if (root.Find("success") != "true") return answer;
  std::optional<std::vector<json::MemberViews>> models = root.Object("data").Elements("models");
  if (!models) return answer;
  std::vector<PiListedModel> kept;
  for (const json::MemberViews& model : *models) {
    PiListedModel entry{.id = model.String("id").value_or(""), .provider = model.String("provider").value_or("")};
    if (entry.id.empty() || entry.provider.empty()) continue;
    entry.display = model.String("name").value_or("");
    if (entry.display.empty()) entry.display = entry.id;
    if (entry.display.size() >= kPiLatestSuffix.size() && EndsWithIgnoreAsciiCase(entry.display, kPiLatestSuffix)) {
      entry.alias = true;
      entry.display = std::string(
          TrimWhiteSpaceEnd(std::string_view(entry.display).substr(0, entry.display.size() - kPiLatestSuffix.size())));
    }
    kept.push_back(std::move(entry));
  }
  ModelCatalog options;
  for (const PiListedModel& entry : kept) {
    bool twin = false;
    for (const PiListedModel& other : kept) {
      twin = twin || (!other.alias && other.provider == entry.provider && other.display == entry.display);
    }
    const std::string& label = (entry.alias && twin) || entry.display.empty() ? entry.id : entry.display;
    options.push_back(
        VendorModelOption{.value = entry.provider + "/" + entry.id, .label = label + " · " + entry.provider});
  }
  answer.models = std::move(options);
  return answer;
}

asio::awaitable<Result<std::optional<ModelCatalog>>> PiModelCatalogProbe::RunAsync(
    asio::any_io_executor executor, std::string pi_path, std::string probe_directory, const Clock& clock,
    const Logger& logger, CancelToken cancel, std::chrono::nanoseconds deadline) {
  using Answer = Result<std::optional<ModelCatalog>>;
  TimeLimit limit = co_await TimeLimit::Start(clock, deadline, cancel);
  if (Result<void> emptied = PiEmptyProbeDirectory(probe_directory); !emptied) {
    logger.Log(kLogFailed, "", emptied.error().message);
    co_return Answer(std::nullopt);
  }
  SpawnRequest request{.file_name = std::move(pi_path),
                       .args = {"--mode", "rpc", "--offline", "--no-extensions", "--no-session"},
                       .working_directory = probe_directory};
  EnvironmentMap environment = InheritedEnvironment();
  PiLaunchEnvironment::Apply(environment);
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  Result<std::unique_ptr<LineProtocolChild>> started =
      StartPiRpcChild(executor, std::move(request), clock, Logger("drav.Vendors.Pi.PiRpcProcess"));
  if (!started) {
    logger.Log(kLogCouldNotStart, started.error().message);
    co_return Answer(std::nullopt);
  }
  std::unique_ptr<LineProtocolChild> process = std::move(*started);
  LineProtocolChild& child = *process;
  std::optional<Answer> answer;
  std::optional<Error> failure;
  Result<void> written = co_await child.WriteLineAsync(R"({"type":"get_available_models"})", limit.Token());
  if (!written) failure = written.error();
  while (!failure && !answer) {
    Result<std::optional<std::string>> line = co_await child.ReadLineAsync(limit.Token());
    if (!line) {
      failure = line.error();
    } else if (!*line) {
      co_await child.WaitForExitAsync(kGrace);
      co_await process->DisposeAsync();
      logger.Log(kLogExitedBeforeAnswering, child.ExitCode().value_or(-1), PiStderrExcerpt(*process));
      co_return Answer(std::nullopt);
    } else if (Parsed parsed = Parse(**line); parsed.answered) {
      answer = Answer(std::move(parsed.models));
    }
  }
  if (answer) {
    co_await child.CloseInputAsync(kGrace);
    co_await child.WaitForExitAsync(kGrace);
    if (!child.HasExited()) co_await child.TerminateAsync(kGrace);
    co_await process->DisposeAsync();
    if (!answer->value()) logger.Log(kLogInvalidEnvelope, PiStderrExcerpt(*process));
    co_return std::move(*answer);
  }
  if (cancel.IsCancelled()) {
    co_await process->DisposeAsync();
    co_return Error::Cancelled();
  }
  if (limit.Expired()) {
    co_await child.TerminateAsync(kGrace);
    co_await process->DisposeAsync();
    logger.Log(kLogNoResponse, PiDeadlineText(deadline), PiStderrExcerpt(*process));
    co_return Answer(std::nullopt);
  }
  co_await process->DisposeAsync();
  logger.Log(kLogFailed, PiStderrExcerpt(*process), failure->message);
  co_return Answer(std::nullopt);
}

}  // namespace drav
