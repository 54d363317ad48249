# What both mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR
# and VELLMORA_MINGW_TRIPLE first, then includes this file.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VELLMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLMORA_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot and the given OpenSSL
# prefix only; programs (the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLMORA_MINGW_TRIPLE})
if(OPENSSL_ROOT_DIR)
  # Searches are confined to the roots, so the OpenSSL prefix is one of them.
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
