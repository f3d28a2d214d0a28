#include "core/base/service_collection.h"

#include <stdexcept>

#include "core/base/type_name.h"

namespace drav {
namespace {

// Marks the calling thread as the creator of one entry while its factory runs.
class CreatorMark {
 public:
  explicit CreatorMark(std::atomic<std::thread::id>& creator) : creator_(creator) {
    creator_.store(std::this_thread::get_id());
  }
  ~CreatorMark() { creator_.store(std::thread::id()); }
  CreatorMark(const CreatorMark&) = delete;
  CreatorMark& operator=(const CreatorMark&) = delete;

 private:
  std::atomic<std::thread::id>& creator_;
};

}  // namespace

void ServiceCollection::Register(const std::type_info& type, std::shared_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  entries_[type] = std::move(entry);
}

std::shared_ptr<ServiceCollection::Entry> ServiceCollection::Find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(type);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<void> ServiceCollection::Resolve(const std::type_info& type) const {
  const std::shared_ptr<Entry> entry = Find(type);
  if (!entry) throw std::logic_error("No service of type " + TypeName(type) + " is registered");
  // Waiting for our own creation would never end.
  if (entry->creator.load() == std::this_thread::get_id()) {
    throw std::logic_error("The service " + TypeName(type) + " was requested while it was being created");
  }
  std::lock_guard lock(entry->mutex);
  if (!entry->instance) {
    CreatorMark mark(entry->creator);
    entry->instance = entry->factory(*this);
  }
  return entry->instance;
}

}  // namespace drav
