# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 compilers, the POSIX-thread variant
# (std::thread, std::mutex and std::condition_variable need it), into programs linked statically:
# they need nothing beyond the DLLs that come with Windows.
#
# The libraries Debian does not build for MinGW (liblzma, SQLite, fmt, nlohmann-json, GoogleTest)
# come from MARLIN_DEPS_PREFIX, which scripts/windows-deps.sh fills and scripts/windows-build.sh
# passes on (-DMARLIN_DEPS_PREFIX=..., or the environment variable of that name). zlib is Debian's
# libz-mingw-w64-dev.
#
# Programs run under Wine through cmake/wine-run.sh (the tests, with CTest), in a Wine prefix of
# their own inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MARLIN_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MARLIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARLIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MARLIN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MARLIN_MINGW_TRIPLET}-ar)
set(CMAKE_RANLIB ${MARLIN_MINGW_TRIPLET}-ranlib)
set(CMAKE_STRIP ${MARLIN_MINGW_TRIPLET}-strip)

if(NOT MARLIN_DEPS_PREFIX AND DEFINED ENV{MARLIN_DEPS_PREFIX})
  set(MARLIN_DEPS_PREFIX "$ENV{MARLIN_DEPS_PREFIX}")
endif()
if(NOT MARLIN_DEPS_PREFIX)
  message(FATAL_ERROR "toolchain-mingw64.cmake: set MARLIN_DEPS_PREFIX to the folder that "
                      "scripts/windows-deps.sh prints (scripts/windows-build.sh does it all)")
endif()
# The compiler checks (try_compile) read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARLIN_DEPS_PREFIX)

# Headers, libraries and CMake packages only from the MinGW sysroot and the prefix, never the
# build machine's; programs (windres, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MARLIN_MINGW_TRIPLET} "${MARLIN_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (liblzma) reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${MARLIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static linking: the C and C++ runtimes, winpthreads and zlib (libz.a, not the DLL's import
# library) go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh"
                                  "${CMAKE_BINARY_DIR}/wineprefix")
