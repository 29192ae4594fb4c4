# The file layer's sources for one platform, shared by the build of the
# patcher and the MinGW build of its Windows test.
function(patcher_file_layer_sources out_var folder windows)
  set(sources
    folderhandle.cpp
    hexdigits.cpp
    localfile.cpp
    namedigest.cpp
    nativefile.cpp
    openfolders.cpp
    partsweep.cpp
    replacementfile.cpp
    runningfile.cpp
  )
  if(windows)
    list(APPEND sources folderhandle_win.cpp nativefile_win.cpp runningfile_win.cpp)
  else()
    list(APPEND sources folderhandle_posix.cpp nativefile_posix.cpp runningfile_posix.cpp
      writeall_posix.cpp)
  endif()
  list(TRANSFORM sources PREPEND ${folder}/)
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
