#include "transcripts/grok_bot/grok_bot_gateway.h"

#include <limits>

#include "core/base/ascii_text.h"
#include "core/config/server_uri.h"
#include "core/fs/shared_read.h"
#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

constexpr std::string_view kGrokBotFingerprintKeys[] = {"newestEntryId",       "snapshotSeq",   "updatedAt",
                                                        "lastActivityAt",      "lastMessageId", "isRunningTurn",
                                                        "awaitingUserResponse"};

Error GatewayInvalid(std::string message) { return Error::Make(ErrorReason::kInvalid, std::move(message)); }

bool IsGatewayLoopbackHost(std::string_view host) { return host == "::1" || IsLoopbackHost(host); }

std::string TailBody(const std::string& chat_id, std::optional<int32_t> before_seq) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("id");
  writer.String(chat_id);
  writer.Name("limit");
  writer.Int64(GrokBotGateway::kTailLimit);
  if (before_seq) {
    writer.Name("beforeSeq");
    writer.Int64(*before_seq);
  }
  writer.EndObject();
  return std::string(writer.text());
}

}  // namespace

boost::asio::awaitable<Result<std::string>> GrokBotCommandDescriptor::ReadJsonAsync(CancelToken cancel) {
  if (last_ && clock_.SteadyNow() - last_->second < kReuseFor) co_return last_->first;
  Result<std::string> output = co_await RunAsync(std::move(cancel));
  if (!output) co_return output.error();
  last_.emplace(*output, clock_.SteadyNow());
  co_return output;
}

boost::asio::awaitable<Result<std::string>> GrokBotCommandDescriptor::RunAsync(CancelToken cancel) {
  std::vector<std::string> parts;
  std::string_view rest = command_;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
    parts.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (parts.empty()) co_return Error::Make(ErrorReason::kInvalid, "the Grok Bot gateway command is empty");
  std::string program = std::move(parts.front());
  parts.erase(parts.begin());
  RunOptions options;
  options.timeout = kTimeLimit;
  ProcessRunResult run =
      co_await runner_.RunAsync(std::move(program), std::move(parts), SystemClock(), options, std::move(cancel));
  if (!run) co_return run.error();
  if (run->timed_out) {
    co_return Error::Make(ErrorReason::kTimeout, "the Grok Bot gateway command did not finish within " +
                                                     std::to_string(kTimeLimit.count()) + "s");
  }
  if (run->exit_code != 0) {
    co_return Error::Make(ErrorReason::kIo, "the Grok Bot gateway command exited " + std::to_string(run->exit_code) +
                                                ": " + std::string(TrimAscii(run->stderr_text)));
  }
  co_return std::move(run->stdout_text);
}

Result<GrokBotGatewayAddress> GrokBotGateway::ParseDescriptor(std::string_view text) {
  // The parser's message would quote the text, and the text holds the token.
  Result<JsonDocument> document = JsonDocument::View(text);
  if (!document || document->Root().kind() != JsonNode::Kind::kObject) {
    return GatewayInvalid("gateway.json is not a JSON object");
  }
  const JsonMembers members(*document);
  std::string scheme = Ext::Str(members, "scheme").value_or("");
  if (scheme.empty()) scheme = "http";
  std::string host = Ext::Str(members, "host").value_or("");
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  const std::optional<int64_t> port = Ext::Num(members, "port");
  if (!port) return GatewayInvalid("gateway.json has no port");
  std::optional<std::string> token = Ext::Str(members, "token");
  if (!token) return GatewayInvalid("gateway.json has no token");
  if (ToLowerAscii(scheme) != "https" && !IsGatewayLoopbackHost(ToLowerAscii(host))) {
    return GatewayInvalid("gateway.json names a non-loopback host without https");
  }
  return GrokBotGatewayAddress{scheme + "://" + host + ":" + std::to_string(*port), std::move(*token)};
}

boost::asio::awaitable<Result<GrokBotGatewayAddress>> GrokBotGateway::ReadDescriptorAsync(CancelToken cancel) {
  Result<std::string> text = Error::Make(ErrorReason::kInvalid, "");
  if (auto* file = std::get_if<GrokBotFileDescriptor>(&descriptor_)) {
    text = SharedFileText::ReadAllTextShared(file->path);
  } else {
    text = co_await std::get<GrokBotCommandDescriptor>(descriptor_).ReadJsonAsync(std::move(cancel));
  }
  if (!text) co_return text.error();
  co_return ParseDescriptor(*text);
}

boost::asio::awaitable<Result<JsonDocument>> GrokBotGateway::CallAsync(std::string method, std::string body,
                                                                       CancelToken cancel) {
  Result<GrokBotGatewayAddress> address = co_await ReadDescriptorAsync(cancel);
  if (!address) co_return address.error();
  HttpRequest request;
  request.method = "POST";
  request.url = address->base_url + "/api/" + method;
  request.headers.Add("Authorization", "Bearer " + address->token);
  request.headers.Add("Content-Type", "application/json");
  request.body = std::move(body);
  Result<HttpResponse> response = co_await client_.SendAsync(std::move(request), std::move(cancel));
  if (!response) co_return response.error();
  if (response->status < 200 || response->status > 299) {
    co_return Error::Make(ErrorReason::kIo, "gateway " + method + " answered " + std::to_string(response->status));
  }
  Result<JsonDocument> document = JsonDocument::Parse(std::move(response->body));
  if (!document) co_return GatewayInvalid("gateway " + method + " answered with something that is not JSON");
  co_return document;
}

Result<std::vector<GrokBotAgent>> GrokBotGateway::AgentsOf(const JsonDocument& answer) {
  JsonNode list = answer.Root();
  if (list.kind() != JsonNode::Kind::kArray) {
    const std::optional<JsonNode> agents = Ext::Arr(list, "agents");
    if (!agents) return GatewayInvalid("gateway listAgents answered with no agents list");
    list = *agents;
  }
  std::vector<GrokBotAgent> result;
  for (const JsonNode& element : list.Items()) {
    const JsonMembers members(element);
    std::optional<std::string> id = Ext::Str(members, "id");
    if (!id || id->empty()) continue;
    GrokBotAgent agent{.id = std::move(*id)};
    agent.name = Ext::Str(members, "name").value_or("");
    agent.is_running_turn = Ext::Bool(members, "isRunningTurn").value_or(false);
    bool first = true;
    for (std::string_view key : kGrokBotFingerprintKeys) {
      if (!first) agent.fingerprint += '|';
      first = false;
      if (const std::optional<JsonNode> value = Ext::Prop(members, key)) agent.fingerprint += value->source();
    }
    result.push_back(std::move(agent));
  }
  return result;
}

boost::asio::awaitable<Result<std::vector<GrokBotAgent>>> GrokBotGateway::ListAgentsAsync(CancelToken cancel) {
  Result<JsonDocument> answer = co_await CallAsync("listAgents", "{}", std::move(cancel));
  if (!answer) co_return answer.error();
  co_return AgentsOf(*answer);
}

boost::asio::awaitable<Result<std::optional<GrokBotGateway::Page>>> GrokBotGateway::TailAsync(
    const std::string& chat_id, std::optional<int32_t> before_seq, CancelToken cancel) {
  Result<JsonDocument> answer =
      co_await CallAsync("getAgentTranscriptTail", TailBody(chat_id, before_seq), std::move(cancel));
  if (!answer) co_return answer.error();
  const JsonMembers members(*answer);
  const std::optional<JsonNode> entries = Ext::Arr(members, "entries");
  if (!entries) co_return std::optional<Page>();
  Page page;
  for (const JsonNode& element : entries->Items()) {
    if (std::optional<GrokBotEntry> entry = GrokBotEntry::TryParse(element, chat_id)) {
      page.entries.push_back(std::move(*entry));
    }
  }
  const std::optional<int64_t> next = Ext::Num(members, "nextBeforeSeq");
  if (next && *next >= std::numeric_limits<int32_t>::min() && *next <= std::numeric_limits<int32_t>::max()) {
    page.next_before_seq = static_cast<int32_t>(*next);
  }
  co_return std::optional<Page>(std::move(page));
}

boost::asio::awaitable<Result<GrokBotRead>> GrokBotGateway::ReadSinceAsync(std::string chat_id, int32_t after_seq,
                                                                           CancelToken cancel) {
  Result<std::optional<Page>> page = co_await TailAsync(chat_id, std::nullopt, cancel);
  if (!page) co_return page.error();
  if (!*page) co_return GrokBotRead::Unreadable();
  GrokBotRead read;
  read.entries = std::move((*page)->entries);
  std::optional<int32_t> cursor = (*page)->next_before_seq;
  const int64_t target = std::max<int64_t>(int64_t{after_seq} + 1, 1);
  int pages = 1;
  while (true) {
    if (!cursor || *cursor <= target) co_return read;
    if (after_seq < 0 && pages >= kNewChatPages) {
      read.from_thread_start = false;
      co_return read;
    }
    const int32_t used = *cursor;
    Result<std::optional<Page>> next = co_await TailAsync(chat_id, used, cancel);
    if (!next) co_return next.error();
    if (!*next) co_return GrokBotRead::Unreadable();
    Page& more = **next;
    if (more.next_before_seq && *more.next_before_seq >= used) {
      // The gateway does not move back.
      if (after_seq >= 0) co_return GrokBotRead::Unreadable();
      read.entries.insert(read.entries.end(), std::make_move_iterator(more.entries.begin()),
                          std::make_move_iterator(more.entries.end()));
      read.from_thread_start = false;
      co_return read;
    }
    read.entries.insert(read.entries.end(), std::make_move_iterator(more.entries.begin()),
                        std::make_move_iterator(more.entries.end()));
    cursor = more.next_before_seq;
    ++pages;
  }
}

}  // namespace drav
