# The glob engine's extra build pieces (native Linux build only):
#  - fuzz_doublestar: a libFuzzer target built with clang and the address
#    and undefined-behaviour sanitizers; a short run is the ctest test
#    "doublestar_fuzz" (see docs/doublestar.md for longer runs);
#  - bench_doublestar: the walk over a generated tree against find(1).
if(WL_WINDOWS OR CMAKE_CROSSCOMPILING)
  return()
endif()

if(WL_BUILD_TESTS)
  find_program(WL_CLANGXX NAMES clang++ clang++-14)
  if(WL_CLANGXX)
    # The engine and the harness are compiled by clang with coverage
    # instrumentation; the rest (errors, formatting, paths) comes from the
    # wlcore library. The harness counts the "not following" log lines
    # itself, so the engine's logging file is not part of it.
    set(ds_fuzz_sources
        ${CMAKE_SOURCE_DIR}/tests/doublestar/fuzz/fuzz_glob.cpp
        ${CMAKE_SOURCE_DIR}/src/doublestar/doublestar.cpp
        ${CMAKE_SOURCE_DIR}/src/doublestar/match.cpp
        ${CMAKE_SOURCE_DIR}/src/doublestar/walkmemo.cpp)
    file(GLOB ds_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/doublestar/*.h ${CMAKE_SOURCE_DIR}/src/common/*.h
         ${CMAKE_SOURCE_DIR}/tests/doublestar/*.h)
    set(ds_fuzz_bin ${CMAKE_BINARY_DIR}/fuzz/fuzz_doublestar)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_custom_command(
      OUTPUT ${ds_fuzz_bin}
      COMMAND ${WL_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests/doublestar -isystem ${CMAKE_BINARY_DIR}/nlohmann-include
              ${ds_fuzz_sources} $<TARGET_FILE:wlcore> -lgcrypt -lgpg-error -lz -lpthread -o ${ds_fuzz_bin}
      DEPENDS ${ds_fuzz_sources} ${ds_fuzz_headers} wlcore
      COMMENT "Building the glob engine's fuzz target with clang"
      VERBATIM)
    add_custom_target(fuzz_doublestar ALL DEPENDS ${ds_fuzz_bin})
    # A short run from the seeds; new inputs go into the build tree.
    set(ds_fuzz_corpus ${CMAKE_BINARY_DIR}/fuzz/doublestar_corpus)
    file(MAKE_DIRECTORY ${ds_fuzz_corpus})
    add_test(NAME doublestar_fuzz
             COMMAND ${ds_fuzz_bin} -max_total_time=8 -timeout=10 -rss_limit_mb=1024 -max_len=512
                     -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/doublestar- ${ds_fuzz_corpus}
                     ${CMAKE_SOURCE_DIR}/tests/doublestar/fuzz/seeds)
  endif()
endif()

if(WL_BUILD_BENCH)
  add_executable(bench_doublestar ${CMAKE_SOURCE_DIR}/bench/doublestar/bench_glob.cpp)
  target_link_libraries(bench_doublestar PRIVATE wlcore)
endif()
