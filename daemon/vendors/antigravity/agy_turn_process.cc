#include "daemon/vendors/antigravity/agy_turn_process.h"

#include <utility>

#include "core/json/writer.h"

namespace drav {

namespace asio = boost::asio;

std::string AgyTurnProcess::InputLine(std::string_view prompt) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("event");
  writer.String("user");
  writer.Name("message");
  writer.BeginObject();
  writer.Name("role");
  writer.String("user");
  writer.Name("content");
  writer.String(prompt);
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

Result<std::unique_ptr<AgyTurnProcess>> AgyTurnProcess::Start(const asio::any_io_executor& executor, AgyTurnSpawn spawn,
                                                              const Clock& clock, Logger logger) {
  const std::string program = spawn.request.file_name;
  Result<std::unique_ptr<LineProtocolChild>> child =
      LineProtocolChild::Start(executor, std::move(spawn.request), clock, std::move(logger), std::string(kProtocol));
  if (!child) return LineProtocolChild::DidNotStart("antigravity_turn_spawn_failed", program, child.error());
  (*child)->WriteLastLine(InputLine(spawn.prompt));
  return std::unique_ptr<AgyTurnProcess>(new AgyTurnProcess(std::move(*child)));
}

asio::awaitable<Result<std::optional<std::string>>> AgyTurnProcess::ReadLineAsync(CancelToken cancel) {
  Result<std::optional<std::string>> line = co_await child_->ReadLineAsync(std::move(cancel));
  if (line && *line && !(*line)->starts_with('{')) child_->AddToHead(**line);
  co_return line;
}

}  // namespace drav
