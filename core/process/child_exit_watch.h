#pragma once

// Waiting for one of our children to exit, shared by everything in this
// folder that owns a started child. Loop-only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/fs/unique_fd.h"

namespace drav {

// A pidfd of `pid`: readable once it has exited. Invalid on kernels without
// pidfds (before 5.3) or when there is no such process, and the exit is
// then polled.
UniqueFd OpenPidFd(pid_t pid);
// The same, assigned to `pidfd` (left closed when there is none).
void OpenPidFd(pid_t pid, boost::asio::posix::stream_descriptor& pidfd);

// Completes once `pid`, our unreaped child, has exited, and leaves it
// unreaped (a zombie), so its pid and process group cannot be reused until
// the caller reaps it. Answers the exit status, or 128 + the signal number
// for a child ended by a signal; none when it is not our child any more
// (someone else reaped it). `poll_timer` serves the polling without a pidfd.
boost::asio::awaitable<std::optional<int32_t>> AwaitChildExit(pid_t pid, boost::asio::posix::stream_descriptor& pidfd,
                                                              boost::asio::steady_timer& poll_timer);

// Reaps an exited child (never blocks once AwaitChildExit has answered).
void ReapExitedChild(pid_t pid);

// For paths that cannot await (a failed start being undone): blocks until
// `pid`, our child, has exited or `limit` has passed, and reaps it if it
// exited. Answers whether it was reaped (or was no longer our child). A child
// stuck in the kernel past the limit is left to the reaper of a later run.
bool ReapChildWithin(pid_t pid, std::chrono::milliseconds limit);

}  // namespace drav
