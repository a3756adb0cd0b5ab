/*
 * The scope state is a sig_atomic_t flag that the handler sets, plus the dispositions that were in
 * place before, which the destructor restores.
 */
#include "interrupt.h"

#include <signal.h>

#include <csignal>

namespace lumacapctl {
namespace {

volatile std::sig_atomic_t interrupted = 0;
struct sigaction previous_int, previous_term;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

InterruptScope::InterruptScope() {
  // The flag is cleared for each new scope, so a signal caught under an earlier scope does not
  // stop new work.
  interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal takes its default course
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

bool Interrupted() { return interrupted != 0; }

}  // namespace lumacapctl
