// The table mutexes: poisoning and the per-thread check of the lock order.
#include "joxlib/db/handle.hpp"

#include <string>
#include <vector>

namespace joxlib::db {

namespace {
// The field numbers of the tables this thread holds, in taking order.
thread_local std::vector<int> held_orders;
}  // namespace

void LockCore::acquire() {
  for (int held : held_orders) {
    if (held >= order_) {
      throw std::logic_error("table lock " + std::to_string(order_) + " taken while holding table lock " +
                             std::to_string(held));
    }
  }
  if (poisoned_.load()) throw JoxError(kPoisoned);
  mutex_.lock();
  if (poisoned_.load()) {
    mutex_.unlock();
    throw JoxError(kPoisoned);
  }
  held_orders.push_back(order_);
}

void LockCore::release() {
  for (auto it = held_orders.end(); it != held_orders.begin();) {
    --it;
    if (*it == order_) {
      held_orders.erase(it);
      break;
    }
  }
  mutex_.unlock();
}

}  // namespace joxlib::db
