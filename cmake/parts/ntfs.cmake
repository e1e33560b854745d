# The raw NTFS reader's benchmark and fuzz target (native builds only: they
# compare with The Sleuth Kit and run under libFuzzer).
if(NOT WL_WINDOWS)
  if(WL_BUILD_BENCH)
    add_executable(ntfs_bench ${CMAKE_SOURCE_DIR}/bench/ntfs/ntfs_bench.cpp)
    target_link_libraries(ntfs_bench PRIVATE wlcore)
    # cmake --build <dir> --target bench-ntfs
    add_custom_target(bench-ntfs
      COMMAND bash ${CMAKE_SOURCE_DIR}/bench/ntfs/run.sh $<TARGET_FILE:ntfs_bench> ${CMAKE_BINARY_DIR}/ntfs-bench
      DEPENDS ntfs_bench USES_TERMINAL VERBATIM)
  endif()

  # libFuzzer needs clang; the target is built with its own compiler call
  # (the rest of the build may use another compiler).
  find_program(WL_CLANGXX NAMES clang++ clang++-14)
  if(WL_BUILD_TESTS AND WL_CLANGXX)
    set(ntfs_fuzz_sources
      ${CMAKE_SOURCE_DIR}/tests/ntfs/fuzz/fuzz_volume.cpp
      ${CMAKE_SOURCE_DIR}/src/collector/ntfs/device.cpp
      ${CMAKE_SOURCE_DIR}/src/platform/rawdevice.cpp
      ${CMAKE_SOURCE_DIR}/src/collector/ntfs/file.cpp
      ${CMAKE_SOURCE_DIR}/src/collector/ntfs/structs.cpp
      ${CMAKE_SOURCE_DIR}/src/collector/ntfs/volume.cpp
      ${CMAKE_SOURCE_DIR}/src/common/errors.cpp
      ${CMAKE_SOURCE_DIR}/src/common/format.cpp
      ${CMAKE_SOURCE_DIR}/src/common/fs.cpp
      ${CMAKE_SOURCE_DIR}/src/common/paths.cpp
      ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp
      ${CMAKE_SOURCE_DIR}/src/platform/posix/osfile_posix.cpp)
    file(GLOB ntfs_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/common/*.h
         ${CMAKE_SOURCE_DIR}/src/collector/ntfs/*.h ${CMAKE_SOURCE_DIR}/src/platform/osfile.h
         ${CMAKE_SOURCE_DIR}/src/platform/rawdevice.h)
    set(ntfs_fuzzer ${CMAKE_BINARY_DIR}/fuzz_ntfs_volume)
    add_custom_command(OUTPUT ${ntfs_fuzzer}
      COMMAND ${WL_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${CMAKE_SOURCE_DIR}/src ${ntfs_fuzz_sources} -o ${ntfs_fuzzer}
      DEPENDS ${ntfs_fuzz_sources} ${ntfs_fuzz_headers}
      COMMENT "Building the NTFS fuzz target with clang" VERBATIM)
    add_custom_target(ntfs-fuzzer ALL DEPENDS ${ntfs_fuzzer})
    # A short run on every test: mutated metadata of the small image, from
    # the corpus of earlier runs and the seeds (changed sizes and run lists
    # of valid records) in tests/ntfs/fuzz/corpus.
    set(ntfs_corpus ${CMAKE_BINARY_DIR}/ntfs-fuzz-corpus)
    file(MAKE_DIRECTORY ${ntfs_corpus})
    add_test(NAME ntfs_fuzz COMMAND ${ntfs_fuzzer} -max_total_time=60 -timeout=20 -rss_limit_mb=2048
             -max_len=512 ${ntfs_corpus} ${CMAKE_SOURCE_DIR}/tests/ntfs/fuzz/corpus)
    set_tests_properties(ntfs_fuzz PROPERTIES
      ENVIRONMENT "WL_NTFS_FUZZ_IMAGE=${CMAKE_BINARY_DIR}/ntfs-images/tiny.img"
      FIXTURES_REQUIRED ntfs_images TIMEOUT 600)
  endif()
endif()
