#pragma once

// A small typed registry of the process's shared services, standing in for a
// dependency-injection container: each type is registered once, either as a
// ready-made instance or as a factory whose single instance is created on
// the first request. Safe for use from any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>

namespace drav {

class ServiceCollection {
 public:
  template <class T>
  using Factory = std::function<std::shared_ptr<T>(const ServiceCollection& services)>;

  // Registers `instance` as the one T. A later registration of T replaces an
  // earlier one. An empty instance or factory is refused with
  // std::invalid_argument.
  template <class T>
  ServiceCollection& AddInstance(std::shared_ptr<T> instance) {
    auto entry = std::make_shared<Entry>();
    entry->instance = std::move(instance);
    Register(typeid(T), std::move(entry));
    return *this;
  }

  // Registers `factory` to create the one T on its first request. The factory
  // may request other services, never (directly or not) T itself. A factory
  // that throws creates nothing: the requester gets the failure, and a later
  // request calls the factory again.
  template <class T>
  ServiceCollection& AddSingleton(Factory<T> factory) {
    auto entry = std::make_shared<Entry>();
    if (factory) {
      entry->factory = [factory = std::move(factory)](const ServiceCollection& services) -> std::shared_ptr<void> {
        return factory(services);
      };
    }
    Register(typeid(T), std::move(entry));
    return *this;
  }

  template <class T>
  bool Contains() const {
    return Find(typeid(T)) != nullptr;
  }

  // The one T; throws std::logic_error naming T when none is registered.
  template <class T>
  std::shared_ptr<T> Get() const {
    return std::static_pointer_cast<T>(Resolve(typeid(T)));
  }

 private:
  struct Entry {
    std::mutex mutex;  // held while the factory creates the instance
    std::shared_ptr<void> instance;
    std::function<std::shared_ptr<void>(const ServiceCollection&)> factory;
    std::atomic<std::thread::id> creator{};  // the thread inside the factory
  };

  void Register(const std::type_info& type, std::shared_ptr<Entry> entry);
  std::shared_ptr<Entry> Find(std::type_index type) const;
  std::shared_ptr<void> Resolve(const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<Entry>> entries_;
};

}  // namespace drav
