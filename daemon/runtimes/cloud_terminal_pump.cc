#include "daemon/runtimes/cloud_terminal_pump.h"

#include <string>
#include <variant>
#include <vector>

namespace drav {

namespace asio = boost::asio;

namespace {

// Answers false when the item was given up; fails only with this pump's
// own cancellation.
asio::awaitable<Result<bool>> SendAsync(CloudTerminalSink& sink, ITerminalMirrorSender& sender,
                                        const CloudTerminalSink::Item& item, bool resync, CancelToken cancel) {
  const CloudTerminalSinkOptions& options = sink.Options();
  int32_t failed = 0;
  for (;;) {
    // A resync is aborted only by what invalidates it (a connection change,
    // failing sends); a live send by any desync, which the resync repairs.
    if (resync ? sink.IsRestartPending() : sink.IsDesynchronized()) co_return false;
    if (!sender.IsConnected()) {
      if (sink.IsStopped()) co_return false;
      failed = 0;
      if (!co_await sink.TimeSource().Wait(options.retry_delay, cancel)) co_return Error::Cancelled();
      continue;
    }
    Result<void> sent;
    if (const auto* size = std::get_if<CloudTerminalSink::Size>(&item)) {
      sent = co_await sender.SendTerminalDimensionsAsync(sink.AgentId(), size->cols, size->rows, cancel);
    } else if (const auto* chunk = std::get_if<TerminalChunk>(&item)) {
      sent = co_await sender.SendTerminalOutputAsync(sink.AgentId(), *chunk, cancel);
    } else {
      co_return true;
    }
    if (sent) co_return true;
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (!sender.IsConnected()) {
      // Failures while the hub is away are the hub's absence, not the item's.
      failed = 0;
    } else if (++failed >= options.failing_send_attempts) {
      sink.MarkSendsFailing();
      co_return false;
    } else {
      sink.Log().Log(kLogTerminalMirrorSendRetry, sink.AgentId(), sent.error().message);
    }
    if (!co_await sink.TimeSource().Wait(options.retry_delay, cancel)) co_return Error::Cancelled();
  }
}

// False only when the sink is stopping.
asio::awaitable<Result<bool>> ResyncAsync(CloudTerminalSink& sink, ITerminalMirrorSender& sender, CancelToken cancel) {
  for (;;) {
    if (sender.IsConnected()) {
      // Taken under the output lock: output after this point is queued
      // live, output before it is in the replay, none in both.
      std::optional<CloudTerminalSink::ResyncSnapshot> snapshot = sink.TakeResyncSnapshot();
      if (!snapshot) co_return false;
      // A send given up here leaves a new desync, which starts the resync
      // over.
      std::vector<CloudTerminalSink::Item> repaint;
      if (snapshot->latest_size) repaint.emplace_back(*snapshot->latest_size);
      repaint.emplace_back(std::make_shared<const std::string>(CloudTerminalSink::kResetSequence));
      for (const TerminalChunk& chunk : snapshot->chunks) repaint.emplace_back(chunk);
      for (const CloudTerminalSink::Item& item : repaint) {
        Result<bool> sent = co_await SendAsync(sink, sender, item, true, cancel);
        if (!sent) co_return sent;
        if (!*sent) co_return true;
      }
      sink.Log().Log(kLogTerminalMirrorResynced, sink.AgentId(), snapshot->chunks.size());
      co_return true;
    }
    if (sink.IsStopped()) co_return false;
    if (!co_await sink.TimeSource().Wait(sink.Options().retry_delay, cancel)) co_return Error::Cancelled();
  }
}

asio::awaitable<void> PumpAsync(Shared<ITerminalMirrorSender> sender, CloudTerminalSink& sink, CancelToken cancel) {
  while (!cancel.IsCancelled()) {
    if (sink.IsDesynchronized()) {
      if (sink.IsStopped()) co_return;
      Result<bool> resynced = co_await ResyncAsync(sink, *sender, cancel);
      if (!resynced || !*resynced) co_return;
      continue;
    }
    std::optional<CloudTerminalSink::Item> item = co_await sink.TakeNextAsync(cancel);
    if (!item) co_return;
    // A send given up because of a desync is caught up by the resync.
    Result<bool> sent = co_await SendAsync(sink, *sender, *item, false, cancel);
    if (!sent) co_return;
  }
}

}  // namespace

CloudTerminalSink::PumpBody CloudTerminalPump(Shared<ITerminalMirrorSender> sender) {
  return [sender](CloudTerminalSink& sink, CancelToken cancel) { return PumpAsync(sender, sink, cancel); };
}

}  // namespace drav
