// Leaks the sanitizer build of the window tests must not report: fontconfig
// keeps a cache allocation for the life of the process (the offscreen
// platform's font database), which is freed by nobody by design.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
