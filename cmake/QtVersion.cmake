# The Qt the patcher builds against: Qt 6 where it is installed, Qt 5.15
# otherwise. Both give the versionless Qt:: targets that every folder links
# (Qt 5 has them from 5.15 on). -DPATCHER_QT_MAJOR=5 or 6 takes that one or
# stops here.
set(PATCHER_QT_MAJOR "" CACHE STRING "Qt major version to build against: 5, 6, or empty for Qt 6 when present")
set_property(CACHE PATCHER_QT_MAJOR PROPERTY STRINGS "" 5 6)

if(PATCHER_QT_MAJOR STREQUAL "")
  set(_patcher_qt_names Qt6 Qt5)
elseif(PATCHER_QT_MAJOR MATCHES "^[56]$")
  set(_patcher_qt_names Qt${PATCHER_QT_MAJOR})
else()
  message(FATAL_ERROR "PATCHER_QT_MAJOR must be 5, 6 or empty (got '${PATCHER_QT_MAJOR}')")
endif()

# A build tree remembers the Qt it found (QT_DIR); a new choice searches again.
if(NOT "${PATCHER_QT_MAJOR}" STREQUAL "${_PATCHER_QT_MAJOR_SEARCHED}")
  unset(QT_DIR CACHE)
  set(_PATCHER_QT_MAJOR_SEARCHED "${PATCHER_QT_MAJOR}" CACHE INTERNAL "")
endif()

find_package(QT NAMES ${_patcher_qt_names} COMPONENTS Core QUIET)
if(NOT QT_FOUND)
  if(PATCHER_QT_MAJOR)
    set(_patcher_qt_package qt6-base-dev)
    if(PATCHER_QT_MAJOR STREQUAL "5")
      set(_patcher_qt_package qtbase5-dev)
    endif()
    message(FATAL_ERROR
      "PATCHER_QT_MAJOR=${PATCHER_QT_MAJOR}, but Qt ${PATCHER_QT_MAJOR} was not found. "
      "Install it (Debian: scripts/setup, or ${_patcher_qt_package}), point "
      "CMAKE_PREFIX_PATH at it, or leave PATCHER_QT_MAJOR empty to take whichever is present.")
  endif()
  message(FATAL_ERROR
    "Neither Qt 6 nor Qt 5 was found. Install one (Debian: scripts/setup) or point "
    "CMAKE_PREFIX_PATH at it.")
endif()
if(QT_VERSION VERSION_LESS 5.15)
  message(FATAL_ERROR "Qt ${QT_VERSION} is too old: the patcher needs Qt 5.15 or Qt 6")
endif()

find_package(Qt${QT_VERSION_MAJOR} REQUIRED COMPONENTS Core Gui Widgets Network Test)
message(STATUS "Building against Qt ${Qt${QT_VERSION_MAJOR}_VERSION}")

# A build tree that was built against the other Qt keeps moc and rcc output
# that no longer compiles: it is made again.
if(DEFINED _PATCHER_QT_MAJOR_BUILT AND NOT _PATCHER_QT_MAJOR_BUILT STREQUAL QT_VERSION_MAJOR)
  file(GLOB_RECURSE _patcher_stale LIST_DIRECTORIES true "${CMAKE_BINARY_DIR}/*_autogen*")
  foreach(_path IN LISTS _patcher_stale)
    if(IS_DIRECTORY "${_path}" AND _path MATCHES "_autogen(\\.dir)?$")
      file(REMOVE_RECURSE "${_path}")
    endif()
  endforeach()
  message(STATUS "Qt ${_PATCHER_QT_MAJOR_BUILT} -> Qt ${QT_VERSION_MAJOR}: generated sources removed")
endif()
set(_PATCHER_QT_MAJOR_BUILT "${QT_VERSION_MAJOR}" CACHE INTERNAL "")
