// Run-time defaults of the sanitizer builds (make test SANITIZE=address|thread).
// The build adds this file to every program and test program of such a build,
// so ctest, the end-to-end tests and a program started by hand all get the
// same suppressions without any environment. Only what happens inside
// libraries we do not build ourselves is suppressed here; never our own code.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions()
{
    // fontconfig (loaded by Qt's font database) keeps its configuration and
    // caches in blocks it never frees unless FcFini is called, which Qt does not.
    return "leak:libfontconfig.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions()
{
    // Qt is not built with ThreadSanitizer: its own threads (the pool that
    // converts and scales images) hand memory over through locks TSan cannot
    // see, so Qt's allocations look like races. called_from_lib ignores only
    // the calls Qt itself makes into the C library; our code that Qt's event
    // loop calls is still checked.
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}
#endif
