# Warning exemptions, applied once every target exists (the end of the top CMakeLists.txt).
#
# Tests, benchmarks and fuzz targets build records with designated initializers that name only
# the fields a case is about; the rest are value-initialized on purpose, so g++'s
# -Wmissing-field-initializers is switched off for them (it stays on for the libraries and
# programs, where an omitted field is more likely a mistake).
#
# TORVELIN_WERROR_PENDING: path patterns (regular expressions over the path relative to the
# source folder) of files that another change in flight is rewriting. Their warnings are still
# printed but do not fail the build. Remove an entry once the rewrite has landed and its file
# builds without warnings; the list is meant to end up empty.
set(TORVELIN_WERROR_PENDING
  # e.g. "^internal/sync/[^/]+_test\\.cpp$"  (none now)
)

function(tv_apply_warning_exemptions DIR)
  get_property(_targets DIRECTORY ${DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(_srcs ${t} SOURCES)
    foreach(src IN LISTS _srcs)
      if(IS_ABSOLUTE ${src})
        file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${src})
      else()
        file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${DIR}/${src})
      endif()
      set(_opts)
      if(_rel MATCHES "(_test\\.cpp|_test_util\\.h)$" OR _rel MATCHES "^(bench|fuzz)/")
        list(APPEND _opts -Wno-missing-field-initializers)
      endif()
      foreach(p IN LISTS TORVELIN_WERROR_PENDING)
        if(_rel MATCHES "${p}")
          list(APPEND _opts -Wno-error)
        endif()
      endforeach()
      if(_opts)
        set_property(SOURCE ${src} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS ${_opts})
      endif()
    endforeach()
  endforeach()
  get_property(_subdirs DIRECTORY ${DIR} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS _subdirs)
    tv_apply_warning_exemptions(${d})
  endforeach()
endfunction()
