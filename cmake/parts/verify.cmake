# wrackline-verify, the analyst's program: it checks an archive (and the log
# beside it) and writes the HTML report of the run. A program of its own,
# never part of wrackline; its code is the library wlverify over wlcore, so
# that its tests link the same code.
file(GLOB WL_VERIFY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/verify/*.cpp)
list(FILTER WL_VERIFY_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(wlverify STATIC ${WL_VERIFY_SOURCES})
target_link_libraries(wlverify PUBLIC wlcore)

add_executable(wrackline-verify ${CMAKE_SOURCE_DIR}/src/verify/main.cpp ${WL_EXE_EXTRA_SOURCES})
target_link_libraries(wrackline-verify PRIVATE wlverify)
