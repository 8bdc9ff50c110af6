// Run-time defaults of the sanitizer builds (make test SANITIZE=address|thread).
// The build adds this file to every program and test program of such a build,
// so ctest run by hand, the end-to-end tests and a program started by hand
// read the same suppression files as `make test`: tests/lsan.supp and
// tests/tsan.supp of the source tree (they say why each entry is there).
// Options in ASAN_OPTIONS, LSAN_OPTIONS or TSAN_OPTIONS still win.

#ifndef DALVENOR_SOURCE_DIR
#error "the build defines DALVENOR_SOURCE_DIR for this file"
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_options() { return "suppressions=" DALVENOR_SOURCE_DIR "/tests/lsan.supp"; }
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "suppressions=" DALVENOR_SOURCE_DIR "/tests/tsan.supp"; }
#endif
