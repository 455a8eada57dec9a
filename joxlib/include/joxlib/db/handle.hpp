// The mutex around one table object, and the one way to hold several of them.
// (How to write a table object: see the top of conn.hpp.)
//
// Every table object in RepoDB sits in a Guarded<T>: a mutex, the object, the
// object's position in the lock order (its field number in RepoDB) and a
// poisoned mark. A request holds a table's mutex for one step only:
//
//     auto host_id = repo.host->lock()->add_if_not_exist(user, host, workspace);
//
// When a step needs several tables at once it takes them through
// lock_in_order, which sorts them by field number whatever order the caller
// names them in, and releases them in the reverse order:
//
//     auto held = db::lock_in_order(*repo.change_status, *repo.counter);
//     auto& [status, counter] = held.tables;
//
// A thread never takes a table whose field number is not above every table it
// already holds; doing so throws std::logic_error (a programming fault, since
// that order is what keeps two requests from deadlocking).
//
// Poisoning: a step run through Guarded::with (or Locks::with) that fails with
// anything but a JoxError -- an internal fault, not an error result -- marks
// the mutex poisoned. From then on every attempt to take it throws JoxError
// "poisoned lock: another task failed inside" and holds nothing, until the
// server restarts.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "joxlib/error.hpp"

namespace joxlib::db {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The mutex part of a Guarded<T>, without the object's type.
class LockCore {
 public:
  explicit LockCore(int order) : order_(order) {}
  int order() const { return order_; }
  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

  // Takes the mutex. Throws JoxError kPoisoned (holding nothing) when the
  // mutex is poisoned, std::logic_error when the thread already holds a table
  // at or after this one in the field order.
  void acquire();
  void release();

 private:
  const int order_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

template <class T>
class Guarded;

// Holds one table object's mutex for the lifetime of the guard.
template <class T>
class Locked {
 public:
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { core_.release(); }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  friend class Guarded<T>;
  Locked(LockCore& core, T& value) : core_(core), value_(value) { core_.acquire(); }
  LockCore& core_;
  T& value_;
};

template <class... T>
class Locks;

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(int order, Args&&... args) : core_(order), value_(std::forward<Args>(args)...) {}

  // Takes the mutex for the caller's step (see the module comment).
  Locked<T> lock() { return Locked<T>(core_, value_); }

  // Runs f(object) under the mutex; an exception other than JoxError poisons
  // the mutex before it travels on.
  template <class F>
  decltype(auto) with(F&& f) {
    Locked<T> held = lock();
    try {
      return std::forward<F>(f)(*held);
    } catch (const JoxError&) {
      throw;
    } catch (...) {
      core_.poison();
      throw;
    }
  }

  int order() const { return core_.order(); }
  bool poisoned() const { return core_.poisoned(); }

 private:
  template <class... U>
  friend class Locks;
  LockCore core_;
  T value_;
};

// Several table mutexes held together: taken in field order at construction,
// released in the reverse order when dropped. Throws like LockCore::acquire,
// releasing whatever it had taken; naming one table twice is a logic_error.
template <class... T>
class Locks {
 public:
  explicit Locks(Guarded<T>&... g) : tables(g.value_...), cores_{&g.core_...} {
    std::sort(cores_.begin(), cores_.end(),
              [](const LockCore* a, const LockCore* b) { return a->order() < b->order(); });
    for (size_t i = 1; i < cores_.size(); ++i) {
      if (cores_[i - 1] == cores_[i]) throw std::logic_error("table lock named twice");
    }
    try {
      for (LockCore* core : cores_) {
        core->acquire();
        ++count_;
      }
    } catch (...) {
      release_all();
      throw;
    }
  }
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;
  ~Locks() { release_all(); }

  // The table objects, in the order the caller named them.
  std::tuple<T&...> tables;

  // Runs f(tables...) with every mutex held; an exception other than JoxError
  // poisons every held mutex.
  template <class F>
  decltype(auto) with(F&& f) {
    try {
      return std::apply(std::forward<F>(f), tables);
    } catch (const JoxError&) {
      throw;
    } catch (...) {
      for (size_t i = 0; i < count_; ++i) cores_[i]->poison();
      throw;
    }
  }

 private:
  void release_all() {
    while (count_ > 0) cores_[--count_]->release();
  }
  std::array<LockCore*, sizeof...(T)> cores_;
  size_t count_ = 0;
};

// Takes the mutexes of the given tables in RepoDB's field order.
template <class... T>
Locks<T...> lock_in_order(Guarded<T>&... g) {
  return Locks<T...>(g...);
}

}  // namespace joxlib::db
