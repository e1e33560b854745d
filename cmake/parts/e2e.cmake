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
if(WL_BUILD_TESTS AND CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # The default collection by the Windows build under wine64, in a prefix of
  # its own that holds the Windows part of the sample host.
  find_program(WL_PYTHON3 python3 REQUIRED)
  add_test(NAME e2e_wine
           COMMAND ${WL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/wine_test.py ${CMAKE_SOURCE_DIR}/scripts/wine-run
                   $<TARGET_FILE:wrackline> $<TARGET_FILE:wrackline-password> ${CMAKE_BINARY_DIR}/e2e-wine
                   $<TARGET_FILE:wrackline-verify>)
  set_tests_properties(e2e_wine PROPERTIES TIMEOUT 3600)
endif()
if(WL_BUILD_TESTS AND CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # Ctrl+C of a run under wine64 (SIGINT to the Wine process), in a prefix of
  # its own whose powershell.exe is a command that never ends by itself.
  add_executable(wl_e2e_slow_command ${CMAKE_SOURCE_DIR}/tests/e2e/slow_command.c)
  find_program(WL_PYTHON3 python3 REQUIRED)
  add_test(NAME e2e_wine_signal
           COMMAND ${WL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/wine_signal_test.py ${CMAKE_SOURCE_DIR}/scripts/wine-run
                   $<TARGET_FILE:wrackline> $<TARGET_FILE:wrackline-password>
                   $<TARGET_FILE:wl_e2e_slow_command> ${CMAKE_BINARY_DIR})
  set_tests_properties(e2e_wine_signal PROPERTIES TIMEOUT 1200)
endif()
