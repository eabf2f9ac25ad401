# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the -posix flavour: its
# libstdc++ has std::thread). Programs link statically so they run under Wine or on
# Windows without the MinGW run-time DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QP_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Test programs (gtest discovery included) run through Wine, in a prefix of the build
# folder's own (wine-run.sh: quietly, and a program Wine could not start is tried once more).
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
