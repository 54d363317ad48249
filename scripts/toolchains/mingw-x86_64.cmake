# Cross build of the Windows programs for x86_64 with mingw-w64 (the
# posix-thread compilers, which carry the C++17 thread support). Programs are
# linked statically (libgcc, libstdc++, winpthread), so an .exe needs only
# the DLLs every Windows has. OpenSSL comes from scripts/windows-openssl x86_64:
#   cmake -DCMAKE_TOOLCHAIN_FILE=scripts/toolchains/mingw-x86_64.cmake \
#         -DOPENSSL_ROOT_DIR=$(scripts/windows-openssl x86_64) ...
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELLMORA_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
