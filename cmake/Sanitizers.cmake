# Sanitizer flags for the whole build, chosen by PATCHER_SANITIZE, and the
# fuzzing build (PATCHER_FUZZ, scripts/fuzz).
if(PATCHER_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(PATCHER_SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT PATCHER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PATCHER_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
endif()

# Every object gets libFuzzer's coverage hooks, so the libraries the fuzz
# target links are followed as closely as its own sources; only the fuzz
# target links libFuzzer's main (tests/verify/CMakeLists.txt).
option(PATCHER_FUZZ "Build the list reader fuzz target (clang only)" OFF)
if(PATCHER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PATCHER_FUZZ needs clang (CXX=clang++)")
  endif()
  if(NOT PATCHER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PATCHER_FUZZ brings its own sanitizers: leave PATCHER_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
