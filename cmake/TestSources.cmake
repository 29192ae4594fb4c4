# How the tests' own sources compile, beside the libraries they test: the
# Linux tests (tests/) and the Windows ones run under Wine (tests/windows/wine).
#
# The sanitizer builds check the libraries at -O1; the tests' own sources are
# checked as well at -O0, which compiles in two thirds of the time and costs
# the tests nothing that shows: they wait on servers, not on their own code.
set(PATCHER_TEST_SOURCES_OPTIMIZATION "" CACHE STRING
    "Empty: as the libraries; else the -O level (0, 1, g) of the tests' own sources")
if(NOT PATCHER_TEST_SOURCES_OPTIMIZATION MATCHES "^(|0|1|2|g|s)$")
  message(FATAL_ERROR "PATCHER_TEST_SOURCES_OPTIMIZATION must be empty or an -O level: 0, 1, 2, g or s")
endif()

# Unity builds of the test executables: a test source's own code is small
# beside the Qt templates it instantiates, which a batch compiles once for
# all its sources (half the compile time at -O0). File-local helpers carry
# names of their own for it. The quick loop stays without, so that a change
# to one test recompiles only it.
option(PATCHER_UNITY_TESTS "Compile the test executables as unity builds" OFF)
set(PATCHER_UNITY_TESTS_BATCH 8 CACHE STRING "Test sources per unity batch")

# patcher_test_sources_here(): the -O level for the targets made from here on
# in the calling folder and below, with shared Qt headers precompiled at it
# (GCC takes a precompiled header only at the level it was made at).
macro(patcher_test_sources_here)
  if(NOT PATCHER_TEST_SOURCES_OPTIMIZATION STREQUAL "")
    add_compile_options(-O${PATCHER_TEST_SOURCES_OPTIMIZATION})
    if(PATCHER_USE_PCH)
      patcher_add_qt_headers(patchqtheaders_tests)
      set_property(DIRECTORY PROPERTY PATCHER_QT_HEADERS patchqtheaders_tests)
    endif()
  endif()
endmacro()

# patcher_test_unity(exe): the executable as a unity build, where asked for.
function(patcher_test_unity exe)
  if(NOT PATCHER_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${PATCHER_UNITY_TESTS_BATCH})
  # GCC takes a source included by a batch for a header, and warns of a test
  # class's lambda that captures a file-local type, as it would in one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
