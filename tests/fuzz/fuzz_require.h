// Shared by the fuzz targets: stops the run when an invariant of the module
// under test breaks, naming the target program and the invariant, so that
// libFuzzer keeps the input as a crash and the replay in ctest fails.
#pragma once
#include <cerrno> // program_invocation_short_name (glibc)
#include <cstdio>
#include <cstdlib>

static inline void Require(bool ok, const char *invariant)
{
    if (!ok) {
        fprintf(stderr, "%s: invariant broken: %s\n", program_invocation_short_name, invariant);
        abort();
    }
}
