# Cross build for arm64 with Debian's multiarch packages: the cross compiler of
# crossbuild-essential-arm64 and the :arm64 -dev libraries (setup-arm64.sh).
# The programs built here run on this machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
# Test programs (ctest, GoogleTest's discovery) run through the emulator, so
# this works whether or not binfmt hands arm64 programs to qemu by itself.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# Libraries and headers of the target only; build tools (python3) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
