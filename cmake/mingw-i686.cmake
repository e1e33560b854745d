set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(WL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${WL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WL_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${WL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# This machine cannot run 32-bit Windows programs: the release build is built
# and checked (imports), never run here.
