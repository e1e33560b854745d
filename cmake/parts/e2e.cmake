# Whole runs of the program on small simulated hosts (Linux build): the
# program, its password tool and 7-Zip, driven by a Python script.
if(WL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME e2e_runs
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/run_test.py
                   $<TARGET_FILE:wrackline> $<TARGET_FILE:wrackline-password>)
  set_tests_properties(e2e_runs PROPERTIES TIMEOUT 900)
endif()
if(WL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The default collection of the sample host (scripts/make-sample-host).
  add_test(NAME e2e_sample
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/sample_test.py
                   $<TARGET_FILE:wrackline> $<TARGET_FILE:wrackline-password>)
  set_tests_properties(e2e_sample PROPERTIES TIMEOUT 1800)
endif()
