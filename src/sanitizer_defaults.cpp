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

// ALSA loads its plugins (the pulse plugin with libpulse among them) for the
// device probe and unloads them again; what they cache for the process then
// points into an unmapped module, and LeakSanitizer reports it as a leak of
// "<unknown module>" that no suppression can name. In this build nothing is
// ever unloaded: the caches stay reachable and every stack stays named.
extern "C" int dlclose(void *) { return 0; }
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "suppressions=" DALVENOR_SOURCE_DIR "/tests/tsan.supp"; }
#endif
