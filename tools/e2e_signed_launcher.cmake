# vellmora-launcher-e2e-signed: the end-to-end test launcher built with a
# publisher's root public key, so it uses only signed update lists. Its key
# pair is made at build time with the openssl command into the build
# directory (never into the sources); the tests certify signing keys of their
# own with the private half.
if(VELLMORA_TESTS AND COMMAND vellmora_add_launcher)
  find_program(VELLMORA_OPENSSL_COMMAND openssl REQUIRED)
  set(e2e_key_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e_keys)
  # Cache entries: the wiring below runs deferred, outside this directory's scope.
  set(e2e_private_key ${e2e_key_dir}/update_private.pem CACHE INTERNAL "")
  set(e2e_public_key ${e2e_key_dir}/update_public.pem CACHE INTERNAL "")
  add_custom_command(OUTPUT ${e2e_private_key} ${e2e_public_key}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${e2e_key_dir}
    COMMAND ${VELLMORA_OPENSSL_COMMAND} genpkey -algorithm ED25519 -out ${e2e_private_key}
    COMMAND ${VELLMORA_OPENSSL_COMMAND} pkey -in ${e2e_private_key} -pubout -out ${e2e_public_key}
    COMMENT "Making the end-to-end tests' update signing key pair"
    VERBATIM)

  vellmora_add_launcher(TARGET vellmora-launcher-e2e-signed
    SERVER_NAME "127.0.0.1" SERVER_PORT "${VELLMORA_TEST_SERVER_PORT}"
    ROOT_PATH "/vellmora" LIST_NAME "update_list.gz" PUBLIC_KEY "${e2e_public_key}")

  function(vellmora_e2e_signed_test_wiring)
    if(TARGET test_e2e)
      add_dependencies(test_e2e vellmora-launcher-e2e-signed)
      set(win "${VELLMORA_E2E_WINDOWS_BUILD}")
      if(win)
        # The Windows launcher carries the cross build's public key.
        target_compile_definitions(test_e2e PRIVATE
          VELLMORA_E2E_SIGNED_LAUNCHER="${win}/bin/vellmora-launcher-e2e-signed.exe"
          VELLMORA_E2E_PRIVATE_KEY="${win}/tools/e2e_keys/update_private.pem"
          VELLMORA_E2E_PUBLIC_KEY="${win}/tools/e2e_keys/update_public.pem")
      else()
        target_compile_definitions(test_e2e PRIVATE
          VELLMORA_E2E_SIGNED_LAUNCHER="$<TARGET_FILE:vellmora-launcher-e2e-signed>"
          VELLMORA_E2E_PRIVATE_KEY="${e2e_private_key}"
          VELLMORA_E2E_PUBLIC_KEY="${e2e_public_key}")
      endif()
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vellmora_e2e_signed_test_wiring)
endif()
