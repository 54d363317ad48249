# Cross build of the Windows programs for i686 with mingw-w64 (the
# posix-thread compilers, which carry the C++17 thread support). Programs are
# linked statically (libgcc, libstdc++, winpthread), so an .exe needs only
# the DLLs every Windows has. OpenSSL comes from scripts/windows-openssl i686:
#   cmake -DCMAKE_TOOLCHAIN_FILE=scripts/toolchains/mingw-i686.cmake \
#         -DOPENSSL_ROOT_DIR=$(scripts/windows-openssl i686) ...
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELLMORA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
