// Whether the program embedding these libraries asks the call in progress to
// stop, as when its user pressed Ctrl-C. Waits that can last long (lock
// retries, network transfers) ask between their steps and end with an error
// when it does; the program then reports its own reason for the stop. The
// program may also say how such waits pause between their attempts.
#pragma once

#include <chrono>

namespace base::interrupt {

// Answers for the calling thread; called often, so it should be cheap.
using Check = bool (*)();

// Installs the program's check, or removes it (null).
void install(Check check);

// The installed check's answer; false without one, and false on a thread
// inside a Settling scope that has not run out.
bool requested();

// Holds the check off on this thread for at most `limit`, for a short step
// that settles what an interrupted call already did (reading back whether a
// write it sent landed): stopped too, the step would leave the call's effect
// unknown. Scopes nest.
class Settling {
 public:
  explicit Settling(std::chrono::milliseconds limit);
  ~Settling();
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

 private:
  std::chrono::steady_clock::time_point outer_;
};

// Waits `interval` between two attempts of such a wait. The program may
// install its own pause, to let its other threads run meanwhile (one that
// would let go of what this thread waits for among them); without one, the
// thread sleeps the whole interval.
using Pause = void (*)(std::chrono::nanoseconds interval);

// Installs the program's pause, or removes it (null).
void install_pause(Pause pause);

void pause(std::chrono::nanoseconds interval);

}  // namespace base::interrupt
