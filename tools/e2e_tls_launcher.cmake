# vellmora-launcher-e2e-tls: the end-to-end test launcher for an https update
# server at localhost on the tests' port. It trusts, besides the system's
# certificates, a test CA made at build time with the openssl command into the
# build directory (never into the sources), and has a short allowance of
# silent waiting (8 s) so the test of a stopped server ends sooner. The tests
# serve with a certificate for localhost issued by that CA, and make faulty
# ones (expired, another name) with its key.
if(VELLMORA_TESTS AND COMMAND vellmora_add_launcher)
  find_program(VELLMORA_OPENSSL_COMMAND openssl REQUIRED)
  set(e2e_tls_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e_tls CACHE INTERNAL "")
  set(tls_ext ${e2e_tls_dir}/localhost.ext)
  add_custom_command(OUTPUT ${e2e_tls_dir}/ca.pem ${e2e_tls_dir}/ca.key
                            ${e2e_tls_dir}/localhost.pem ${e2e_tls_dir}/localhost.key
    COMMAND ${CMAKE_COMMAND} -E make_directory ${e2e_tls_dir}
    COMMAND ${VELLMORA_OPENSSL_COMMAND} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
            -nodes -days 3650 -subj /CN=Vellmora\ e2e\ test\ CA -keyout ${e2e_tls_dir}/ca.key
            -out ${e2e_tls_dir}/ca.pem
    COMMAND ${VELLMORA_OPENSSL_COMMAND} req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
            -nodes -subj /CN=localhost -keyout ${e2e_tls_dir}/localhost.key
            -out ${e2e_tls_dir}/localhost.csr
    COMMAND ${CMAKE_COMMAND} -E echo "subjectAltName=DNS:localhost" > ${tls_ext}
    COMMAND ${VELLMORA_OPENSSL_COMMAND} x509 -req -days 3650 -in ${e2e_tls_dir}/localhost.csr
            -CA ${e2e_tls_dir}/ca.pem -CAkey ${e2e_tls_dir}/ca.key -CAcreateserial
            -extfile ${tls_ext} -out ${e2e_tls_dir}/localhost.pem
    COMMENT "Making the end-to-end tests' TLS certificate authority and server certificate"
    VERBATIM)
  add_custom_target(vellmora_e2e_tls_certificates DEPENDS ${e2e_tls_dir}/ca.pem
                    ${e2e_tls_dir}/localhost.pem)

  vellmora_add_launcher(TARGET vellmora-launcher-e2e-tls
    SERVER_NAME "localhost" SERVER_SCHEME https SERVER_PORT "${VELLMORA_TEST_SERVER_PORT}"
    ROOT_PATH "/vellmora" LIST_NAME "update_list.gz"
    TEST_TRUSTED_CA "${e2e_tls_dir}/ca.pem" STALL_BUDGET_MS 8000)
  add_dependencies(vellmora-launcher-e2e-tls vellmora_e2e_tls_certificates)

  function(vellmora_e2e_tls_test_wiring)
    # The Windows suite runs without it: the CA's path is a Linux one.
    if(TARGET test_e2e AND NOT VELLMORA_E2E_WINDOWS_BUILD)
      add_dependencies(test_e2e vellmora-launcher-e2e-tls)
      target_compile_definitions(test_e2e PRIVATE
        VELLMORA_E2E_TLS_LAUNCHER="$<TARGET_FILE:vellmora-launcher-e2e-tls>"
        VELLMORA_E2E_TLS_DIR="${e2e_tls_dir}")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vellmora_e2e_tls_test_wiring)
endif()
