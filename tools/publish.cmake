# vellmora-publish: the publisher's tool. It takes its default root path and
# list name from the same cache settings as the launcher, so the two agree.
add_executable(vellmora-publish
  ${CMAKE_CURRENT_LIST_DIR}/publish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/docroot_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_by_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_incremental.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_staging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/served_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish_signing.cpp)
target_link_libraries(vellmora-publish PRIVATE vlm_updater vlm_support vlm_platform OpenSSL::Crypto ZLIB::ZLIB)
target_compile_definitions(vellmora-publish PRIVATE
  VELLMORA_ROOT_PATH="${VELLMORA_ROOT_PATH}"
  VELLMORA_UPDATE_LIST_NAME="${VELLMORA_UPDATE_LIST_NAME}")

# The tool's tests run the built program (and cpack, which packages the
# launcher too) and test the progress line's and the list's sources
# directly; the test folder is added after this one, so the wiring waits
# until the whole tree is read.
function(vellmora_publish_test_dependency)
  if(TARGET test_tools)
    add_dependencies(test_tools vellmora-publish vellmora-launcher)
    target_sources(test_tools PRIVATE ${CMAKE_SOURCE_DIR}/tools/progress_line.cpp
                   ${CMAKE_SOURCE_DIR}/tools/publish_list.cpp)
    target_link_libraries(test_tools PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
    target_compile_definitions(test_tools PRIVATE VELLMORA_CPACK="${CMAKE_CPACK_COMMAND}")
    # The Windows switch (tools/e2e_launcher.cmake): the tool tests run the
    # Windows build's vellmora-publish.exe under wine64.
    set(win "${VELLMORA_E2E_WINDOWS_BUILD}")
    if(win AND NOT CMAKE_CROSSCOMPILING)
      target_compile_definitions(test_tools PRIVATE VELLMORA_PUBLISH_WINDOWS=1
        VELLMORA_WINDOWS_PUBLISH="${win}/bin/vellmora-publish.exe"
        VELLMORA_WINDOWS_WINEPREFIX="${win}/wineprefix"
        VELLMORA_WINE="${VELLMORA_E2E_WINE}"
        VELLMORA_WINESERVER="${VELLMORA_E2E_WINESERVER}")
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vellmora_publish_test_dependency)
