// Sanitizer settings linked into every fuzzer.
//
// A system thread of the kernel stand-in is a detached host thread that signals its end just
// before the host thread runs its thread-local destructors; a leak check made right after an
// input can then find the C library's record of those destructors unreferenced. It is freed a
// moment later, so it is not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

// Freed heap blocks wait in quarantine so that a use after free is caught; the default 256 MB
// makes every small allocation of a device input land on a page not touched since long ago
// (a fault each). 32 MB holds what many inputs free. Every allocation and free records its
// caller's stack, and a device input's stacks run 40 frames deep through the stand-ins; ten
// frames name the driver's routine and its callers.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32:malloc_context_size=10"; }
