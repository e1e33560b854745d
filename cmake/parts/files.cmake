# The file collection benchmark (Linux: it collects a simulated host and
# runs 7-Zip and the digest tools beside it); see docs/files.md.
if(WL_BUILD_BENCH AND NOT WL_WINDOWS)
  add_executable(wl_bench_files ${CMAKE_SOURCE_DIR}/bench/files/files_bench.cpp ${CMAKE_SOURCE_DIR}/bench/common/benchutil.cpp ${WL_EXE_EXTRA_SOURCES})
  target_link_libraries(wl_bench_files PRIVATE wlcore)
endif()
