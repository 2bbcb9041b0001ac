# Cross build for 32-bit Windows with mingw-w64; programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ABM_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model: googletest needs std::mutex.
set(CMAKE_C_COMPILER ${ABM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ABM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ABM_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ABM_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ABM_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ABM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and the DLL need nothing but the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Programs of the build run under quiet Wine, one prefix per build tree so
# parallel runs do not share state.  Only the tests need it: building the DLL
# does not.
find_program(ABM_WINE wine)
if(ABM_WINE)
  # The C.UTF-8 locale, which every Debian system has, gives Windows the
  # English locale and code page 1252, and the Unix side UTF-8 file names:
  # under a locale the system lacks, Wine can make no file whose name is not
  # ASCII.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=C.UTF-8
    WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${ABM_WINE})
endif()

# Windows finds a program's DLLs beside it: every program and abm.dll go to
# one directory.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
