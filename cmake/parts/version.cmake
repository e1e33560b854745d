# Build-time settings of the version record. The commit is read from git when
# the build is configured; WL_BUILD_COMMIT overrides it.
set(WL_BUILD_VERSION "v0.6.8" CACHE STRING "Release text of the build")
set(WL_BUILD_EDITION "2000" CACHE STRING "Edition text (empty: standard)")
if(NOT DEFINED WL_BUILD_COMMIT)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _wl_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _wl_git_rc)
  if(_wl_git_rc EQUAL 0 AND _wl_commit MATCHES "^[0-9a-f]+$")
    set(WL_BUILD_COMMIT ${_wl_commit})
  else()
    set(WL_BUILD_COMMIT "")
  endif()
endif()
if(WL_WINDOWS)
  set(_wl_os windows)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_wl_arch 386)
  else()
    set(_wl_arch amd64)
  endif()
else()
  set(_wl_os linux)
  set(_wl_arch amd64)
endif()
# Only the version code sees them, so a new commit recompiles one file.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/collect/version.cpp PROPERTIES COMPILE_DEFINITIONS
  "WL_BUILD_VERSION=\"${WL_BUILD_VERSION}\";WL_BUILD_COMMIT=\"${WL_BUILD_COMMIT}\";WL_BUILD_EDITION=\"${WL_BUILD_EDITION}\";WL_TARGET_OS=\"${_wl_os}\";WL_TARGET_ARCH=\"${_wl_arch}\"")
