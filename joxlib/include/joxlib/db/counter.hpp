// The change counter: the next change number to hand out, in memory only.
// Pending and submitted changes share one number space; numbers are handed
// out in increasing order and never given back. Start-up seeds it with the
// highest stored change number plus 1. Every call is made under its mutex.
#pragma once

#include <cstdint>

namespace joxlib::db {

class CounterDB {
 public:
  explicit CounterDB(int64_t next = 1) : next_(next) {}
  // The next change number, not taken.
  int64_t current() const { return next_; }
  // Takes the next change number and advances the counter by 1.
  int64_t get() { return next_++; }
  // Makes `value` the next change number.
  void set(int64_t value) { next_ = value; }

 private:
  int64_t next_;
};

}  // namespace joxlib::db
