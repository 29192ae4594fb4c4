# moc reads every header a source includes to learn its macros, following
# Qt's and the standard library's include paths: about 2 s of CPU for each of
# our sources, where its own work takes 10 ms, and minutes of every full test
# run. Our classes need no macro of those headers (no Qt-version branch inside
# a class): every target's moc runs through cmake/moc-own-includes.in, which
# passes on only the project's own include paths. The output is the same for
# every class of ours with Qt 5; with Qt 6 it lacks only the includes that
# Qt's headers ask moc to add (Q_MOC_INCLUDE, e.g. QSslError for
# QNetworkReply's signals), which our classes' own signals and slots do not
# need: a class whose signal did would not compile.
option(PATCHER_MOC_OWN_INCLUDES "Run moc with the project's include paths only" ON)

# patcher_moc_own_includes(dir): every target made in dir and below.
function(patcher_moc_own_includes dir)
  if(NOT PATCHER_MOC_OWN_INCLUDES)
    return()
  endif()
  set(moc Qt${QT_VERSION_MAJOR}::moc)
  get_target_property(PATCHER_REAL_MOC ${moc} IMPORTED_LOCATION)
  if(NOT PATCHER_REAL_MOC)
    get_target_property(configs ${moc} IMPORTED_CONFIGURATIONS)
    list(GET configs 0 config)
    get_target_property(PATCHER_REAL_MOC ${moc} IMPORTED_LOCATION_${config})
  endif()
  set(wrapper ${PROJECT_BINARY_DIR}/moc-own-includes)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/moc-own-includes.in ${wrapper} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  _patcher_moc_own_includes_in(${dir} ${wrapper})
endfunction()

function(_patcher_moc_own_includes_in dir wrapper)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${wrapper})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _patcher_moc_own_includes_in(${subdir} ${wrapper})
  endforeach()
endfunction()
