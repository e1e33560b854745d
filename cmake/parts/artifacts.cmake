# The artifact catalogue: YAML under src/assets/ becomes C++ data when the
# program is built (src/tools/catgen/catgen.py). A problem in the YAML stops
# the build with the file, the line and the problem.
find_program(WL_PYTHON3 python3 REQUIRED)
set(WL_CATGEN ${CMAKE_SOURCE_DIR}/src/tools/catgen/catgen.py)

# wl_catalogue(<output .cpp> <qualified symbol> CONFIG <yaml or empty> FILES <yaml>...)
function(wl_catalogue out symbol)
  cmake_parse_arguments(CAT "" "CONFIG" "FILES" ${ARGN})
  set(config_args)
  if(CAT_CONFIG)
    set(config_args --config ${CAT_CONFIG})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${WL_PYTHON3} ${WL_CATGEN} --out ${out} --symbol ${symbol} ${config_args} ${CAT_FILES}
    DEPENDS ${WL_CATGEN} ${CAT_CONFIG} ${CAT_FILES}
    COMMENT "Generating the artifact catalogue ${symbol}"
    VERBATIM)
endfunction()

file(GLOB WL_CATALOGUE_YAML CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/assets/artifacts/*.yaml)
list(SORT WL_CATALOGUE_YAML)
set(WL_CATALOGUE_CPP ${CMAKE_BINARY_DIR}/generated/assets/catalogue_data.cpp)
wl_catalogue(${WL_CATALOGUE_CPP} wl::assets::catalogueData
  CONFIG ${CMAKE_SOURCE_DIR}/src/assets/config.yaml
  FILES ${WL_CATALOGUE_YAML})
target_sources(wlcore PRIVATE ${WL_CATALOGUE_CPP})
