#pragma once

// An owning pointer that is never empty: a collaborator shared between its
// owners and required by type. It is made only by MakeShared (or converted
// from a Shared of a derived type), has no default, no null and no way in
// from a std::shared_ptr, and a move copies, so no Shared is ever left empty.
// It hands out a std::shared_ptr for code that keeps one. Unowned(object)
// makes one that shares nothing, for an object that outlives every holder
// (the process's system clock, the loop's own context).
//
//   Shared<ISources> sources = MakeShared<DaemonSources>(worktrees, logger);
//   sources->Refresh();

#include <concepts>
#include <memory>
#include <utility>

namespace drav {

template <class T>
class Shared {
 public:
  template <class U>
    requires std::convertible_to<U*, T*>
  Shared(const Shared<U>& other) : pointer_(other.pointer_) {}  // NOLINT: a derived one is one of these
  Shared(const Shared&) = default;
  Shared& operator=(const Shared&) = default;

  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_.get(); }
  T& get() const { return *pointer_; }

  template <class U>
    requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() const {  // NOLINT: handed to code that keeps a std::shared_ptr
    return pointer_;
  }

 private:
  template <class U>
  friend class Shared;
  template <class U, class... Args>
  friend Shared<U> MakeShared(Args&&... args);
  template <class U>
  friend Shared<U> Unowned(U& object);

  explicit Shared(std::shared_ptr<T> pointer) : pointer_(std::move(pointer)) {}

  std::shared_ptr<T> pointer_;
};

template <class T, class... Args>
Shared<T> MakeShared(Args&&... args) {
  return Shared<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

template <class T>
Shared<T> Unowned(T& object) {
  return Shared<T>(std::shared_ptr<T>(std::shared_ptr<void>(), &object));
}

}  // namespace drav
