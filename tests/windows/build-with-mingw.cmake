# Builds the file layer and its Windows test with one MinGW compiler:
#   cmake -DCOMPILER=x86_64-w64-mingw32-g++-posix -DSOURCE_DIR=... -DOUTPUT=x.exe -P build-with-mingw.cmake
# Statically linked, so that Wine needs none of MinGW's DLLs. Warnings are
# errors, as in every build of the patcher.
include(${SOURCE_DIR}/files/FileLayerSources.cmake)
patcher_file_layer_sources(sources ${SOURCE_DIR}/files TRUE)
execute_process(
  COMMAND ${COMPILER} -std=c++17 -O1 -Wall -Wextra -Werror -static -I${SOURCE_DIR}
    ${sources} ${SOURCE_DIR}/workflow/runninggame.cpp ${SOURCE_DIR}/workflow/runninggame_win.cpp
    ${SOURCE_DIR}/tests/windows/filelayer_test.cpp -o ${OUTPUT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${COMPILER} could not build ${OUTPUT}")
endif()
