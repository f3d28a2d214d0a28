#pragma once

// Keeps the hub client's own log lines out of the daemon's log while the hub
// connection is down: the daemon's reconnect lines already say what happens.
// Lines of the hub client's categories are lowered to debug level while the
// quiet-period predicate holds, and its routine "server went away" and
// "send failed" lines always; a server message that does not bind to a
// handler keeps its level. Other categories pass through unchanged.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/log.h"

namespace drav {

// The category prefix shared by the hub client's components.
inline constexpr std::string_view kHubClientCategoryPrefix = "drav.SignalR.";

// Whether the hub connection is up: set by the connection's events, read by
// the loggers, which may outlive the connection itself.
using HubLinkFlag = std::shared_ptr<const std::atomic<bool>>;

// The logger handed out by ReconnectQuietLoggerFactory. Without a link flag
// it is the inner logger itself.
class Quiet {
 public:
  Quiet(Logger inner, HubLinkFlag connected) : inner_(std::move(inner)), connected_(std::move(connected)) {}

  bool IsWrapper() const { return connected_ != nullptr; }
  const Logger& inner() const { return inner_; }
  bool IsEnabled(LogLevel level) const { return inner_.IsEnabled(level); }

  template <typename... Args>
  void Log(const LogMessage& message, const Args&... args) const {
    const LogLevel level = ResultingLevel(message);
    if (!inner_.IsEnabled(level)) return;
    inner_.LogText(level, message.event_id, FormatLogTemplate(message.text_template, fmt::make_format_args(args...)));
  }

  // The level `message` is written at.
  LogLevel ResultingLevel(const LogMessage& message) const;

  // The same rules as a plain Logger, for components that take one (the hub
  // client).
  Logger AsLogger() const;

 private:
  bool IsQuiet(std::string_view event_name) const;

  Logger inner_;
  HubLinkFlag connected_;
};

class ReconnectQuietLoggerFactory {
 public:
  // The quiet period lasts while `connected` is false.
  ReconnectQuietLoggerFactory(const LoggerFactory& inner, HubLinkFlag connected)
      : inner_(inner), connected_(std::move(connected)) {}

  Quiet CreateLogger(std::string category) const;

 private:
  const LoggerFactory& inner_;
  HubLinkFlag connected_;
};

}  // namespace drav
