// Whether the program embedding these libraries asks the call in progress to
// stop, as when its user pressed Ctrl-C. Waits that can last long (lock
// retries, network transfers) ask between their steps and end with an error
// when it does; the program then reports its own reason for the stop.
#pragma once

namespace base::interrupt {

// Answers for the calling thread; called often, so it should be cheap.
using Check = bool (*)();

// Installs the program's check, or removes it (null).
void install(Check check);

// The installed check's answer; false without one.
bool requested();

}  // namespace base::interrupt
