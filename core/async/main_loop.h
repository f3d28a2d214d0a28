#pragma once

// A program's main loop, for RunToCompletion(io, ...) (core/async/spawn.h).
// When the main task ends, the tasks it abandoned stay on the loop as
// suspended coroutine frames, in queued handlers and in waits on timers,
// descriptors and signals; the io_context's destructor destroys them only
// after whatever the program declared after the loop, so a frame whose
// locals reach into those objects on destruction would touch freed memory.
// DestroyAbandonedWork destroys them first, while those objects still live.

#include <boost/asio/io_context.hpp>

namespace drav {

class MainLoop final : public boost::asio::io_context {
 public:
  // Destroys every handler still queued or waiting, and with them the
  // frames of the tasks they would have resumed. Call it once the loop no
  // longer runs and no other thread posts to it; what is posted later goes
  // with the loop.
  void DestroyAbandonedWork() { shutdown(); }
};

}  // namespace drav
