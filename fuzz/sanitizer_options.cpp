// Sanitizer settings linked into every fuzzer.
//
// A system thread of the kernel stand-in is a detached host thread that signals its end just
// before the host thread runs its thread-local destructors; a leak check made right after an
// input can then find the C library's record of those destructors unreferenced. It is freed a
// moment later, so it is not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }
