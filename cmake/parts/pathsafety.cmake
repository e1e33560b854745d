# The fuzz target of the reparse-data decoder: built with clang and libFuzzer
# (and AddressSanitizer) beside the native build when clang is installed, and
# run briefly as a test.
if(NOT WL_WINDOWS AND WL_BUILD_TESTS)
  find_program(WL_CLANGXX NAMES clang++ clang++-14)
  if(WL_CLANGXX)
    set(wl_fuzz_dir ${CMAKE_SOURCE_DIR}/tests/pathsafety/fuzz)
    set(wl_fuzz_sources
        ${wl_fuzz_dir}/reparse_fuzz.cpp
        ${CMAKE_SOURCE_DIR}/src/collector/pathsafety/reparse.cpp
        ${CMAKE_SOURCE_DIR}/src/collector/pathsafety/winpath.cpp
        ${CMAKE_SOURCE_DIR}/src/platform/reparse_data.cpp
        ${CMAKE_SOURCE_DIR}/src/common/casefold.cpp
        ${CMAKE_SOURCE_DIR}/src/common/errors.cpp
        ${CMAKE_SOURCE_DIR}/src/common/format.cpp
        ${CMAKE_SOURCE_DIR}/src/common/paths.cpp
        ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp)
    set(wl_fuzz_exe ${CMAKE_BINARY_DIR}/fuzz/reparse_fuzz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/reparse-corpus)
    add_custom_command(
      OUTPUT ${wl_fuzz_exe}
      COMMAND ${WL_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${CMAKE_SOURCE_DIR}/src ${wl_fuzz_sources} -o ${wl_fuzz_exe}
      DEPENDS ${wl_fuzz_sources} ${CMAKE_SOURCE_DIR}/src/collector/pathsafety/reparse.h ${CMAKE_SOURCE_DIR}/src/collector/pathsafety/winpath.h
              ${CMAKE_SOURCE_DIR}/src/platform/reparse_data.h ${CMAKE_SOURCE_DIR}/src/common/casefold.h
      COMMENT "Building the reparse-data fuzz target with clang"
      VERBATIM)
    add_custom_target(wl_fuzz_reparse ALL DEPENDS ${wl_fuzz_exe})
    # A short run: the seeds plus 200000 generated inputs, into a scratch
    # corpus so that the checked-in seeds stay as they are.
    add_test(NAME pathsafety_fuzz_reparse
             COMMAND ${wl_fuzz_exe} -runs=200000 -max_len=1024 -seed=1
                     -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/ ${CMAKE_BINARY_DIR}/fuzz/reparse-corpus
                     ${wl_fuzz_dir}/corpus)
  endif()
endif()
