// Ctrl-C (SIGINT) and SIGTERM during long work: while an InterruptScope lives, the first such
// signal only asks the work to stop at its next clean point (Interrupted() turns true); a
// second one ends the program at once, as without the scope.
#pragma once

namespace lumacapctl {

constexpr int kInterruptedExitStatus = 130;

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

bool Interrupted();

}  // namespace lumacapctl
