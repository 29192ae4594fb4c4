# Cross-builds the patcher for 64-bit Windows with Debian's MinGW-w64 (posix
# threads: std::thread and std::mutex need them) against the static SDK of
# scripts/windows-sdk:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake \
#     -DPATCHER_WINDOWS_SDK=<sdk> -DQT_HOST_PATH=/usr
# scripts/build-windows does this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_patcher_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_patcher_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_patcher_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_patcher_triplet}-windres)
set(CMAKE_AR /usr/bin/${_patcher_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_patcher_triplet}-ranlib CACHE FILEPATH "")

# Checks that CMake compiles on its own see the SDK too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATCHER_WINDOWS_SDK)
set(CMAKE_FIND_ROOT_PATH /usr/${_patcher_triplet} ${PATCHER_WINDOWS_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(PATCHER_WINDOWS_SDK)
  list(APPEND CMAKE_PREFIX_PATH ${PATCHER_WINDOWS_SDK})
  set(OPENSSL_ROOT_DIR ${PATCHER_WINDOWS_SDK})
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
# Debian's moc, rcc and uic of the same Qt version.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()

# One file: libstdc++, libgcc and winpthread linked in, so that a self-update
# replaces exactly one file and no DLL of ours is ever held open.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# lld makes the exe 0.35 MB smaller than GNU ld does, and links in seconds.
# Debian's MinGW GCC is built --with-ld, so -fuse-ld=lld would still run GNU
# ld: GCC finds our collect2 through -B, which runs lld.
option(PATCHER_WINDOWS_LLD "Link the Windows build with lld" ON)
find_program(_patcher_lld ld.lld)
if(PATCHER_WINDOWS_LLD AND _patcher_lld)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${CMAKE_CURRENT_LIST_DIR}/mingw-lld/")
endif()
