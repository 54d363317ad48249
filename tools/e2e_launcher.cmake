# vellmora-launcher-e2e: a launcher built for the end-to-end tests. It talks
# to a fixed loopback port, so the tests' servers listen there; the tests
# take a lock named after the port, which keeps two runs (even from two
# build directories) from sharing it at once.
set(VELLMORA_TEST_SERVER_PORT "47613" CACHE STRING
  "Loopback port of the update server that the end-to-end test launcher uses")
if(NOT VELLMORA_TEST_SERVER_PORT MATCHES "^[0-9]+$" OR VELLMORA_TEST_SERVER_PORT LESS 1024
   OR VELLMORA_TEST_SERVER_PORT GREATER 65535)
  message(FATAL_ERROR "VELLMORA_TEST_SERVER_PORT must be a port from 1024 to 65535")
endif()

if(VELLMORA_TESTS AND COMMAND vellmora_add_launcher)
  vellmora_add_launcher(TARGET vellmora-launcher-e2e
    SERVER_NAME "127.0.0.1" SERVER_PORT "${VELLMORA_TEST_SERVER_PORT}"
    ROOT_PATH "/vellmora" LIST_NAME "update_list.gz")

  # The Windows switch: the suite of this (Linux) build runs the launchers of
  # a 64-bit Windows cross build of the same port under wine64, each through
  # that build's job runner, with its stand-in game; servers and the
  # publisher's tool stay this build's own.
  set(VELLMORA_E2E_WINDOWS_BUILD "" CACHE PATH
    "Build directory of a 64-bit Windows cross build whose launchers the end-to-end tests, and whose vellmora-publish.exe the tool tests, run under wine64")
  if(VELLMORA_E2E_WINDOWS_BUILD AND NOT CMAKE_CROSSCOMPILING)
    find_program(VELLMORA_E2E_WINE wine64 PATHS /usr/lib/wine REQUIRED)
    find_program(VELLMORA_E2E_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine REQUIRED)
  endif()

  function(vellmora_e2e_test_wiring)
    if(TARGET test_e2e)
      add_dependencies(test_e2e vellmora-launcher-e2e vellmora-publish)
      target_link_libraries(test_e2e PRIVATE OpenSSL::Crypto)
      target_compile_definitions(test_e2e PRIVATE
        VELLMORA_PUBLISH="$<TARGET_FILE:vellmora-publish>"
        VELLMORA_TEST_SERVER_PORT=${VELLMORA_TEST_SERVER_PORT})
      set(win "${VELLMORA_E2E_WINDOWS_BUILD}")
      if(win)
        target_compile_definitions(test_e2e PRIVATE VELLMORA_E2E_WINDOWS=1
          VELLMORA_E2E_LAUNCHER="${win}/bin/vellmora-launcher-e2e.exe"
          VELLMORA_E2E_JOB_RUNNER="${win}/bin/vellmora-e2e-job-runner.exe"
          VELLMORA_E2E_WINDOWS_GAME="${win}/bin/vellmora-e2e-game.exe"
          VELLMORA_E2E_NAME_CHECK="${win}/bin/vellmora-e2e-name-check.exe"
          VELLMORA_E2E_FILE_HOLDER="${win}/bin/vellmora-e2e-file-holder.exe"
          VELLMORA_E2E_WINEPREFIX="${win}/wineprefix"
          VELLMORA_E2E_WINE="${VELLMORA_E2E_WINE}"
          VELLMORA_E2E_WINESERVER="${VELLMORA_E2E_WINESERVER}")
      else()
        target_compile_definitions(test_e2e PRIVATE
          VELLMORA_E2E_LAUNCHER="$<TARGET_FILE:vellmora-launcher-e2e>")
      endif()
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vellmora_e2e_test_wiring)
endif()
