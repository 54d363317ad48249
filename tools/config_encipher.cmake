# The embedded configuration of a launcher executable.
#
# config_encipher is a host tool built from the launcher's own cipher source;
# at build time it turns a launcher's settings into a generated source that
# holds the key bytes, the validity value, the enciphered 1008-byte record
# and the plain port. Because the configuration is a separate object library
# per launcher, one build tree can hold several launchers with different
# servers:
#
#   vellmora_add_launcher(TARGET name SERVER_NAME host [SERVER_SCHEME http|https]
#                         [SERVER_PORT port] [ROOT_PATH path] LIST_NAME file
#                         [KEY hex32] [VALIDITY hex32] [PUBLIC_KEY pem-file]
#                         [TEST_TRUSTED_CA pem-file] [STALL_BUDGET_MS ms]
#                         [FROM_CACHE_OPTIONS])
#   vellmora_add_config_library(TARGET name ...same settings...)
#
# An empty KEY or VALIDITY is replaced by random bytes made once per target
# and kept in the build directory (vellmora_config/<name>.key, .validity), so
# no key is built into the sources. FROM_CACHE_OPTIONS makes error messages
# name the VELLMORA_* cache options instead of the function's arguments.
#
# SERVER_SCHEME http (the default) or https; without SERVER_PORT the port is
# then 80 or 443. The scheme, and two settings only the tests give, are plain
# constants of a second generated source (transport.cpp): TEST_TRUSTED_CA, a
# CA certificate file trusted besides the system's (the tests' own CA; the
# product's cache options have no such setting), and STALL_BUDGET_MS, the
# run's allowance of silent waiting (a shorter one lets a test of a stopped
# server end sooner).
#
# PUBLIC_KEY names the publisher's Ed25519 public key (PEM); config_encipher
# embeds its raw 32 bytes and the launcher then uses only update lists whose
# signature verifies. The file may be made by the build itself (a custom
# command's output in the same directory). Without it the launcher takes
# lists unsigned, and a launcher built from the cache options says so at
# configure time.
include_guard(GLOBAL)

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(config_encipher
    ${CMAKE_SOURCE_DIR}/tools/config_encipher.cpp
    ${CMAKE_SOURCE_DIR}/launcher/trivial_crypt.cpp
    ${CMAKE_SOURCE_DIR}/launcher/config_record.cpp)
  target_link_libraries(config_encipher PRIVATE vlm_support OpenSSL::Crypto)
else()
  # A cross build cannot run its own programs at build time, so the tool is
  # built for the build host from the same sources, as a separate host build
  # of this project (its own compiler, OpenSSL and build directory) of which
  # only config_encipher is made. The imported target keeps the name, so the
  # rules below read the same in both builds.
  include(ExternalProject)
  set(host_dir ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(config_encipher_host
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVELLMORA_TESTS=OFF -DVELLMORA_BENCH=OFF
               -DVELLMORA_WERROR=${VELLMORA_WERROR}
               -DCMAKE_TOOLCHAIN_FILE= -UCMAKE_TOOLCHAIN_FILE
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_dir} --target config_encipher
    BUILD_BYPRODUCTS ${host_dir}/bin/config_encipher
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  add_executable(config_encipher IMPORTED GLOBAL)
  set_target_properties(config_encipher PROPERTIES IMPORTED_LOCATION ${host_dir}/bin/config_encipher)
  add_dependencies(config_encipher config_encipher_host)
endif()

# _vellmora_random_hex16(TARGET KIND OUT): 32 random hex digits kept in the build dir.
function(_vellmora_random_hex16 target kind out)
  set(path ${CMAKE_BINARY_DIR}/vellmora_config/${target}.${kind})
  if(EXISTS ${path})
    file(READ ${path} hex)
    string(STRIP "${hex}" hex)
  endif()
  string(LENGTH "${hex}" length)
  if(NOT length EQUAL 32)
    file(READ /dev/urandom hex LIMIT 16 HEX)
    file(WRITE ${path} "${hex}\n")
  endif()
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

function(_vellmora_check_hex16 label value)
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 32 OR NOT value MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${label} must be 32 hexadecimal characters (16 bytes)")
  endif()
endfunction()

# Texts are counted in bytes, as the record's fields hold them.
function(_vellmora_check_text label value max)
  string(LENGTH "${value}" length)
  if(length GREATER max)
    message(FATAL_ERROR "${label} is ${length} characters long; at most ${max} fit")
  endif()
  if(value MATCHES "[\r\n]")
    message(FATAL_ERROR "${label} must be a single line")
  endif()
endfunction()

# _vellmora_config_objects(LIBRARY NAMED_AS args...): the object library
# LIBRARY of one configuration; NAMED_AS is the name error messages use.
function(_vellmora_config_objects library named_as)
  cmake_parse_arguments(ARG "FROM_CACHE_OPTIONS"
    "TARGET;SERVER_NAME;SERVER_SCHEME;SERVER_PORT;ROOT_PATH;LIST_NAME;KEY;VALIDITY;PUBLIC_KEY;TEST_TRUSTED_CA;STALL_BUDGET_MS" "" ${ARGN})
  # A ';' splits a CMake value into a list, so a setting holding one would
  # arrive here cut in pieces; '"' and '\' would change what the quoted
  # command lines of the build tools receive. Both are refused by name.
  if(ARG_FROM_CACHE_OPTIONS)
    foreach(setting VELLMORA_SERVER_NAME VELLMORA_SERVER_PORT VELLMORA_ROOT_PATH
                    VELLMORA_UPDATE_LIST_NAME VELLMORA_UPDATE_PUBLIC_KEY)
      foreach(bad ";" "\"" "\\")
        string(FIND "${${setting}}" "${bad}" at)
        if(NOT at EQUAL -1)
          message(FATAL_ERROR "${setting} must not contain ';', '\"' or '\\'")
        endif()
      endforeach()
    endforeach()
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${named_as}: a setting holds ';' or an unknown argument: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED ARG_SERVER_SCHEME OR ARG_SERVER_SCHEME STREQUAL "")
    set(ARG_SERVER_SCHEME http)
  endif()
  if(ARG_SERVER_SCHEME STREQUAL "http")
    set(use_tls 0)
    set(default_port 80)
  elseif(ARG_SERVER_SCHEME STREQUAL "https")
    set(use_tls 1)
    set(default_port 443)
  else()
    if(ARG_FROM_CACHE_OPTIONS)
      set(scheme_label VELLMORA_SERVER_SCHEME)
    else()
      set(scheme_label "SERVER_SCHEME of ${named_as}")
    endif()
    message(FATAL_ERROR "${scheme_label} must be http or https, not '${ARG_SERVER_SCHEME}'")
  endif()
  if(NOT DEFINED ARG_SERVER_PORT OR ARG_SERVER_PORT STREQUAL "")
    set(ARG_SERVER_PORT ${default_port})
  endif()
  if(NOT DEFINED ARG_STALL_BUDGET_MS OR ARG_STALL_BUDGET_MS STREQUAL "")
    set(ARG_STALL_BUDGET_MS 40000)
  endif()
  if(NOT ARG_STALL_BUDGET_MS MATCHES "^[0-9]+$" OR ARG_STALL_BUDGET_MS LESS 1000
     OR ARG_STALL_BUDGET_MS GREATER 600000)
    message(FATAL_ERROR "STALL_BUDGET_MS of ${named_as} must be 1000 to 600000 milliseconds")
  endif()
  # The path becomes a C string literal: no quote, backslash or line break.
  foreach(bad "\"" "\\" "\n" "\r")
    string(FIND "${ARG_TEST_TRUSTED_CA}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "TEST_TRUSTED_CA of ${named_as} must not contain '\"', '\\' or line breaks")
    endif()
  endforeach()
  if(ARG_FROM_CACHE_OPTIONS)
    set(labels VELLMORA_SERVER_NAME VELLMORA_SERVER_PORT VELLMORA_ROOT_PATH
               VELLMORA_UPDATE_LIST_NAME VELLMORA_CONFIG_KEY VELLMORA_CONFIG_VALIDITY
               VELLMORA_UPDATE_PUBLIC_KEY)
  else()
    set(labels)
    foreach(arg SERVER_NAME SERVER_PORT ROOT_PATH LIST_NAME KEY VALIDITY PUBLIC_KEY)
      list(APPEND labels "${arg} of ${named_as}")
    endforeach()
  endif()
  list(GET labels 0 server_label)
  list(GET labels 1 port_label)
  list(GET labels 2 root_label)
  list(GET labels 3 list_label)
  list(GET labels 4 key_label)
  list(GET labels 5 validity_label)
  list(GET labels 6 public_key_label)

  _vellmora_check_text("${server_label}" "${ARG_SERVER_NAME}" 223)
  _vellmora_check_text("${root_label}" "${ARG_ROOT_PATH}" 255)
  _vellmora_check_text("${list_label}" "${ARG_LIST_NAME}" 511)
  if(NOT ARG_SERVER_PORT MATCHES "^[0-9]+$" OR ARG_SERVER_PORT LESS 1 OR ARG_SERVER_PORT GREATER 65535)
    message(FATAL_ERROR "${port_label} must be a port number from 1 to 65535, not '${ARG_SERVER_PORT}'")
  endif()
  if("${ARG_KEY}" STREQUAL "")
    _vellmora_random_hex16(${library} key ARG_KEY)
  endif()
  if("${ARG_VALIDITY}" STREQUAL "")
    _vellmora_random_hex16(${library} validity ARG_VALIDITY)
  endif()
  _vellmora_check_hex16("${key_label}" "${ARG_KEY}")
  _vellmora_check_hex16("${validity_label}" "${ARG_VALIDITY}")

  set(public_key_depends)
  if(NOT "${ARG_PUBLIC_KEY}" STREQUAL "")
    get_filename_component(ARG_PUBLIC_KEY "${ARG_PUBLIC_KEY}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    if(ARG_PUBLIC_KEY MATCHES "[|\r\n]")
      message(FATAL_ERROR "${public_key_label} must be a path without '|' or line breaks")
    endif()
    get_source_file_property(generated "${ARG_PUBLIC_KEY}" GENERATED)
    if(NOT EXISTS "${ARG_PUBLIC_KEY}" AND NOT generated)
      message(FATAL_ERROR "${public_key_label}: no file '${ARG_PUBLIC_KEY}'")
    endif()
    set(public_key_depends "${ARG_PUBLIC_KEY}")
  elseif(ARG_FROM_CACHE_OPTIONS)
    message(WARNING "${public_key_label} is not set: ${named_as} will NOT authenticate its "
      "updates, and anyone on the network path to the update server can make it install and "
      "run code of their choosing. Set ${public_key_label} to the publisher's Ed25519 public "
      "key (vellmora-publish --generate-key makes a key pair) and sign with --sign.")
  endif()

  # The settings file is rewritten only when it changes, so the record is
  # enciphered again only when a setting does.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${library}_generated)
  string(CONCAT content
    "server_name|${server_label}|${ARG_SERVER_NAME}\n"
    "server_port|${port_label}|${ARG_SERVER_PORT}\n"
    "root_path|${root_label}|${ARG_ROOT_PATH}\n"
    "update_list_name|${list_label}|${ARG_LIST_NAME}\n"
    "key|${key_label}|${ARG_KEY}\n"
    "validity|${validity_label}|${ARG_VALIDITY}\n"
    "public_key|${public_key_label}|${ARG_PUBLIC_KEY}\n")
  file(WRITE ${dir}/settings.txt.new "${content}")
  configure_file(${dir}/settings.txt.new ${dir}/settings.txt COPYONLY)
  file(REMOVE ${dir}/settings.txt.new)

  add_custom_command(OUTPUT ${dir}/config.cpp
    COMMAND config_encipher ${dir}/settings.txt ${dir}/config.cpp
    DEPENDS config_encipher ${dir}/settings.txt ${public_key_depends}
    COMMENT "Enciphering the configuration record of ${named_as}"
    VERBATIM)
  # Plain constants of the transport; written only when they change.
  string(CONCAT transport
    "/* Generated by tools/config_encipher.cmake for ${named_as}. */\n"
    "#include \"launcher/config_record.h\"\n"
    "const int32_t config_server_use_tls = ${use_tls};\n"
    "const char config_test_trusted_ca[] = \"${ARG_TEST_TRUSTED_CA}\";\n"
    "const int32_t config_stall_budget_ms = ${ARG_STALL_BUDGET_MS};\n")
  file(WRITE ${dir}/transport.cpp.new "${transport}")
  configure_file(${dir}/transport.cpp.new ${dir}/transport.cpp COPYONLY)
  file(REMOVE ${dir}/transport.cpp.new)
  add_library(${library} OBJECT ${dir}/config.cpp ${dir}/transport.cpp)
endfunction()

function(vellmora_add_config_library)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  if(NOT ARG_TARGET)
    message(FATAL_ERROR "vellmora_add_config_library: TARGET missing")
  endif()
  _vellmora_config_objects(${ARG_TARGET} ${ARG_TARGET} ${ARGN})
endfunction()

function(vellmora_add_launcher)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  if(NOT ARG_TARGET)
    message(FATAL_ERROR "vellmora_add_launcher: TARGET missing")
  endif()
  _vellmora_config_objects(${ARG_TARGET}_config ${ARG_TARGET} ${ARGN})
  add_executable(${ARG_TARGET} ${CMAKE_SOURCE_DIR}/launcher/main.cpp)
  if(WIN32)
    set(rc ${CMAKE_SOURCE_DIR}/launcher/vellmora_launcher.rc)
    target_sources(${ARG_TARGET} PRIVATE ${rc})
    set_property(SOURCE ${rc} PROPERTY COMPILE_DEFINITIONS
      VELLMORA_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} VELLMORA_VERSION_MINOR=${PROJECT_VERSION_MINOR}
      VELLMORA_VERSION_PATCH=${PROJECT_VERSION_PATCH})
    set_property(SOURCE ${rc} PROPERTY OBJECT_DEPENDS
      ${CMAKE_SOURCE_DIR}/launcher/vellmora_launcher.exe.manifest)
  endif()
  target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_TARGET}_config vlm_launcher)
endfunction()
