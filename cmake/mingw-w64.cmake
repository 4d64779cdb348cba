# Cross-builds direvive.exe for 64-bit Windows with mingw-w64 on Linux. The
# "-posix" compilers carry the thread support std::mutex needs; -static puts
# their runtime into every .exe, so it runs on a bare Windows or a fresh Wine
# prefix. ctest runs the test programs through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DIREVIVE_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${DIREVIVE_MINGW_TRIPLE}-gcc-posix ${DIREVIVE_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DIREVIVE_MINGW_TRIPLE}-g++-posix ${DIREVIVE_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DIREVIVE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DIREVIVE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(DIREVIVE_WINE NAMES wine wine64)
if(DIREVIVE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DIREVIVE_WINE})
endif()
