# Unity builds of our static libraries (PATCHER_UNITY_LIBRARIES): each
# library's sources compiled a few at a time in one translation unit, which
# parses the headers they share once. Sources whose file-local helpers share
# a name with another source's stay out of the batches, named by file name
# so that they stay out wherever they move: a new clash shows as a
# "redefinition" error in a unity build only, and its file joins this list.
option(PATCHER_UNITY_LIBRARIES "Compile the static libraries as unity builds" OFF)
set(PATCHER_UNITY_SOLO_SOURCES
  runningfile.cpp installedserial.cpp filedigest.cpp listsignature.cpp sha256stream.cpp
  digestcache.cpp rangerequest.cpp httpanswer.cpp transferjob.cpp progressbar.cpp
  treescanner.cpp pathrules.cpp)

# patcher_unity_libraries(dir): every static library made in dir and below.
function(patcher_unity_libraries dir)
  if(NOT PATCHER_UNITY_LIBRARIES)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(is_headers ${target} PATCHER_QT_HEADERS_TARGET)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR is_headers)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      get_filename_component(name ${source} NAME)
      # Windows' own sources (*_win.cpp) share their helpers' names with
      # each other and with their POSIX twins.
      if(name IN_LIST PATCHER_UNITY_SOLO_SOURCES OR name MATCHES "_win\\.cpp$")
        set_property(SOURCE ${path} DIRECTORY ${dir} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    patcher_unity_libraries(${subdir})
  endforeach()
endfunction()
