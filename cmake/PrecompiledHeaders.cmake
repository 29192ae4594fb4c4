# Precompiled Qt headers. Parsing Qt's headers is about half of what a source
# costs to compile, so every target that links Qt includes the same
# precompiled cmake/qtheaders.h, made once per build tree by the target
# patchqtheaders. Test executables with many sources precompile a header of
# their own that holds QtTest too (tests/CMakeLists.txt).
#
# GCC takes a precompiled header only where each macro defined on the command
# line when it was made is defined the same way: patchqtheaders defines only
# what Qt::Core defines, which every Qt target does too, and takes the other
# modules' include paths without their macros. Where a header cannot be used,
# -Winvalid-pch (an error under PATCHER_WARNINGS_AS_ERRORS) says so.
#
# A build through a compiler launcher (ccache) compiles without them: ccache
# does not cache a source that uses a precompiled header unless told to, and
# cached objects beat it.
# A cross build leaves them out too: against the static Windows SDK, Qt's
# module headers reach a target only through its own links, so the shared
# header (which names QNetworkAccessManager) does not compile for the app.
option(PATCHER_PRECOMPILED_HEADERS "Precompile Qt's headers" ON)
if(PATCHER_PRECOMPILED_HEADERS AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_CROSSCOMPILING)
  set(PATCHER_USE_PCH TRUE)
else()
  set(PATCHER_USE_PCH FALSE)
endif()

# patcher_add_qt_headers(target): a target that precompiles cmake/qtheaders.h
# with the flags of the folder it is made in. GCC takes a precompiled header
# only at the -O level it was made at: a folder compiled at a level of its own
# (the tests', tests/CMakeLists.txt) makes its own and names it in the folder
# property PATCHER_QT_HEADERS.
function(patcher_add_qt_headers target)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/cmake/qtheaders.cpp)
  set_target_properties(${target} PROPERTIES AUTOMOC OFF PATCHER_QT_HEADERS_TARGET TRUE)
  target_link_libraries(${target} PRIVATE Qt::Core)
  foreach(module Network Gui Widgets)
    target_include_directories(${target} SYSTEM PRIVATE
      $<TARGET_PROPERTY:Qt::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/qtheaders.h)
endfunction()

# patcher_share_qt_headers(dir): every target made in dir and the folders
# below it that links Qt and precompiles no header of its own reuses
# patchqtheaders', or that of the nearest folder naming its own.
function(patcher_share_qt_headers dir)
  if(NOT PATCHER_USE_PCH)
    return()
  endif()
  if(NOT TARGET patchqtheaders)
    patcher_add_qt_headers(patchqtheaders)
  endif()
  _patcher_share_qt_headers_in(${dir} patchqtheaders)
endfunction()

function(_patcher_share_qt_headers_in dir headers)
  get_property(own_headers DIRECTORY ${dir} PROPERTY PATCHER_QT_HEADERS)
  if(own_headers)
    set(headers ${own_headers})
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(is_headers ${target} PATCHER_QT_HEADERS_TARGET)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR is_headers)
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    _patcher_links_qt(qt ${target})
    if(own OR reused OR NOT qt)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${headers})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _patcher_share_qt_headers_in(${subdir} ${headers})
  endforeach()
endfunction()

# _patcher_links_qt(out target): whether the target gets Qt's compile
# definitions, through its own links or the public links of ours it links.
function(_patcher_links_qt out target)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(seen "")
  set(qt FALSE)
  while(links AND NOT qt)
    list(POP_FRONT links link)
    if(link MATCHES "^Qt[0-9]*::")
      set(qt TRUE)
    elseif(TARGET ${link} AND NOT link IN_LIST seen)
      list(APPEND seen ${link})
      get_target_property(imported ${link} IMPORTED)
      if(NOT imported)
        get_target_property(public ${link} INTERFACE_LINK_LIBRARIES)
        if(public)
          # A static library's private links show as $<LINK_ONLY:...>: they
          # bring no compile definitions.
          list(FILTER public EXCLUDE REGEX "^\\$<LINK_ONLY:")
          list(APPEND links ${public})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${qt} PARENT_SCOPE)
endfunction()
