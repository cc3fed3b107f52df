#include "base/src/interrupt.h"

#include <atomic>

namespace base::interrupt {

namespace {

std::atomic<Check> installed{nullptr};

}  // namespace

void install(Check check) { installed.store(check); }

bool requested() {
  const Check check = installed.load(std::memory_order_acquire);
  return check != nullptr && check();
}

}  // namespace base::interrupt
