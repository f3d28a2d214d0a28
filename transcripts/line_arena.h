#pragma once

// The schema messages of one projected line, built in one protobuf arena:
// a line's messages, their timestamps, extension maps and tool calls come
// from a few blocks that are freed together when the last event of the line
// is gone, not from an allocation each. Each message handed out shares the
// arena's ownership, so an event may outlive the others of its line. A
// message built elsewhere and moved into one of these is copied: fill the
// line's messages in place. One line, one thread: the arena is made at the
// first message.

#include <cstddef>
#include <memory>
#include <utility>

namespace google::protobuf {
class Arena;
}

namespace drav {

class LineArena {
 public:
  // Room for a line's messages in the first block, as a rule.
  static constexpr size_t kFirstBlockBytes = 1024;

  LineArena() = default;
  // For lines that usually make more: a first block of at least
  // `first_block_bytes` (1 KiB and 4 KiB blocks share the arena's own
  // allocation), so that the line's messages take one allocation, not one a
  // block.
  explicit LineArena(size_t first_block_bytes) : first_block_bytes_(first_block_bytes) {}

  // A new `Message` (a generated schema message) in the line's arena.
  template <class Message>
  std::shared_ptr<Message> Make() const {
    std::shared_ptr<google::protobuf::Arena> arena = Shared();
    Message* message = Message::default_instance().New(arena.get());
    return std::shared_ptr<Message>(std::move(arena), message);
  }

 private:
  std::shared_ptr<google::protobuf::Arena> Shared() const;

  size_t first_block_bytes_ = kFirstBlockBytes;
  mutable std::shared_ptr<google::protobuf::Arena> arena_;
};

}  // namespace drav
