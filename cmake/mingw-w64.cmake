# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, for std::thread). ZV_MINGW_PREFIX is where scripts/windows installs the
# libraries built for MinGW; every dependency is static, so zv.exe runs alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZV_MINGW_TRIPLE}-windres)

set(ZV_MINGW_PREFIX "$ENV{ZV_MINGW_PREFIX}" CACHE PATH "Libraries built for MinGW")
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZV_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZV_MINGW_TRIPLE} ${ZV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Debian's MinGW zlib ships libz.dll.a beside libz.a; the import library would
# make zv.exe (and libarchive, built with this file too) need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
# libdeflate.a only, never an import library: zv.exe needs no libdeflate DLL.
set(LIBDEFLATE_USE_STATIC_LIBS ON)

# The static libraries' headers would otherwise declare their symbols dllimport.
# Windows 10 is the oldest target (console virtual-terminal processing, AF_UNIX).
set(CMAKE_C_FLAGS_INIT "-DCURL_STATICLIB -DLIBARCHIVE_STATIC -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DCURL_STATICLIB -DLIBARCHIVE_STATIC -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# No MinGW runtime DLLs beside zv.exe; what the static libraries need of Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -lsecur32 -lwldap32 -lnormaliz -luser32 -ladvapi32 -lshell32")
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES}")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
