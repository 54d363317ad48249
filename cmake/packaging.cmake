# Install rules and the two CPack archives made from one build directory.
#
#   player    : the launcher built for this build's update server and an
#               empty update_manifest.lst, at the top of the archive, to be
#               dropped beside the game's executable.
#   publisher : vellmora-publish (bin/) and PUBLISHING.md (share/doc/vellmora/).
#
# `cpack` in the build directory writes one archive per component: .tar.gz
# where the target is not Windows, .zip for a Windows target (native or
# cross build), named after the target's system and processor so the
# archives of several Windows architectures can lie side by side.
include(GNUInstallDirs)

set(VELLMORA_PACKAGE_VERSION "0.1.0" CACHE STRING "Version written into the package file names")

# The player's part installs into the prefix's top, which is the game directory.
install(TARGETS vellmora-launcher RUNTIME DESTINATION . COMPONENT player)
set(vellmora_empty_manifest ${CMAKE_BINARY_DIR}/packaging/update_manifest.lst)
file(WRITE ${vellmora_empty_manifest} "")
install(FILES ${vellmora_empty_manifest} DESTINATION . COMPONENT player)

# A build that leaves the tool out (a cross build of the launcher alone)
# still packages the player's archive.
if(TARGET vellmora-publish)
  install(TARGETS vellmora-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT publisher)
endif()
# PUBLISHING.md is cut from the README at configure time (its publishing
# and signing sections), so the publisher's archive never drifts from it.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/README.md)
file(READ ${CMAKE_SOURCE_DIR}/README.md vellmora_readme)
# string(FIND)/SUBSTRING keep the text whole; list commands would eat its ';'.
set(vellmora_publishing "")
foreach(heading IN ITEMS "## Publishing" "## Signed updates")
  string(FIND "${vellmora_readme}" "\n${heading}" start)
  if(start EQUAL -1)
    continue()
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${vellmora_readme}" ${start} -1 rest)
  string(SUBSTRING "${rest}" 3 -1 after_heading)
  string(FIND "${after_heading}" "\n## " end)
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + 4")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} section)
  string(APPEND vellmora_publishing "\n${section}")
endforeach()
if(vellmora_publishing STREQUAL "")
  message(FATAL_ERROR "README.md has no \"## Publishing\" section to package")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/PUBLISHING.md
     "# Publishing Vellmora updates\n${vellmora_publishing}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/PUBLISHING.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT publisher)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" vellmora_package_system)
set(CPACK_PACKAGE_NAME vellmora)
set(CPACK_PACKAGE_VENDOR "Vellmora")
set(CPACK_PACKAGE_VERSION ${VELLMORA_PACKAGE_VERSION})
set(CPACK_SYSTEM_NAME ${vellmora_package_system})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
# One archive per configuration file, so each unpacks into a folder of its
# own name: CPackConfig.cmake (plain `cpack`) makes the player's archive,
# CPackPublisherConfig.cmake the publisher's; the `packages` target runs both.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vellmora;player;/")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "vellmora-player-${VELLMORA_PACKAGE_VERSION}-${vellmora_package_system}")
include(CPack)
file(WRITE ${CMAKE_BINARY_DIR}/CPackPublisherConfig.cmake
     "include(\"${CMAKE_BINARY_DIR}/CPackConfig.cmake\")\n"
     "set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};vellmora;publisher;/\")\n"
     "set(CPACK_PACKAGE_FILE_NAME \"vellmora-publish-${VELLMORA_PACKAGE_VERSION}-${vellmora_package_system}\")\n")
add_custom_target(packages
  COMMAND ${CMAKE_CPACK_COMMAND} --config CPackConfig.cmake
  COMMAND ${CMAKE_CPACK_COMMAND} --config CPackPublisherConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Making the player's and the publisher's archives")
add_dependencies(packages vellmora-launcher)
if(TARGET vellmora-publish)
  add_dependencies(packages vellmora-publish)
endif()
