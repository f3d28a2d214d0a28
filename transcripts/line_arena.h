#pragma once

// The schema messages of one projected line, built in one protobuf arena:
// a line's messages, their timestamps, extension maps and tool calls come
// from a few blocks that are freed together when the last event of the line
// is gone, not from an allocation each. Each message handed out shares the
// arena's ownership, so an event may outlive the others of its line. A
// message built elsewhere and moved into one of these is copied: fill the
// line's messages in place. One line, one thread: the arena is made at the
// first message, in one allocation with its first block.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace google::protobuf {
class Arena;
}

namespace drav {

class LineArena {
 public:
  // Room for a line's messages in the first block, as a rule; with the
  // arena and the shared count it is one allocation that the heap serves from
  // its per-thread cache.
  static constexpr size_t kFirstBlockBytes = 960;

  LineArena() = default;
  // For lines that usually make more: a first block of at least
  // `first_block_bytes` (blocks of up to 4 KiB share the arena's own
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

  // A new `T` of any other type (a line's shared vendor metadata) in the
  // line's arena, destroyed with it.
  template <class T, class... Args>
  std::shared_ptr<T> Create(Args&&... args) const {
    std::shared_ptr<google::protobuf::Arena> arena = Shared();
    T* object = new (Allocate(*arena, sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      OwnDestructor(*arena, object, [](void* at) { static_cast<T*>(at)->~T(); });
    }
    return std::shared_ptr<T>(std::move(arena), object);
  }

 private:
  std::shared_ptr<google::protobuf::Arena> Shared() const;
  static void* Allocate(google::protobuf::Arena& arena, size_t size, size_t align);
  static void OwnDestructor(google::protobuf::Arena& arena, void* object, void (*destroy)(void*));

  size_t first_block_bytes_ = kFirstBlockBytes;
  mutable std::shared_ptr<google::protobuf::Arena> arena_;
};

}  // namespace drav
