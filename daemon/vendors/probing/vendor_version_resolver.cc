#include "daemon/vendors/probing/vendor_version_resolver.h"

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/process/process_runner.h"

namespace drav {

std::optional<std::string> VendorVersionResolver::Resolve(std::string_view program) const {
  return RunToCompletion("vendor version resolution", ResolveAsync(std::string(program))).value_or(std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> VendorVersionResolver::ResolveAsync(std::string program,
                                                                                       CancelToken cancel) const {
  try {
    if (!lookup_) co_return std::nullopt;
    const std::optional<std::string> path = lookup_->Resolve(program);
    if (!path) co_return std::nullopt;
    RunOptions options;
    options.timeout = kExitLimit;
    options.max_captured_bytes = kOutputBytes;
    options.cancel_mode = CancelMode::kKillTree;
    const ProcessRunResult result =
        co_await ProcessRunner().RunAsync(*path, {"--version"}, SystemClock(), std::move(options), std::move(cancel));
    if (!result || result->timed_out || result->exit_code != 0) co_return std::nullopt;
    if (auto token = ExtractVersionToken(result->stdout_text)) co_return token;
    co_return ExtractVersionToken(result->stderr_text);
  } catch (...) {
    co_return std::nullopt;
  }
}

std::optional<std::string> VendorVersionResolver::ExtractVersionToken(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    std::string_view piece = TrimAscii(text.substr(start, end - start));
    start = end + 1;
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    if (piece.empty() || piece.find('.') == std::string_view::npos) continue;
    if (piece.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace drav
