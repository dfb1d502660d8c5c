# Debian packages of the installation, made with CPack from a build whose
# prefix is /usr (the `package` preset):
#
#   cmake --preset package && cmake --build build-package
#   cd build-package && cpack -G DEB
#
# One package per install component:
#   libmediakit0     (kit)      the kit's shared library
#   libmediakit-dev  (kit_dev)  its headers, the unversioned link, the CMake
#                               package, mediakit.pc and the API reference
#   velmor           (velmor)   the programs, the add-on, the manual pages,
#                               the systemd user units, bash completion and
#                               the examples
# Each package carries share/doc/PACKAGE/copyright and changelog.gz; the
# dependencies on other Debian packages are computed by dpkg-shlibdeps.

set(VELMOR_PACKAGE_MAINTAINER "velmor developers <velmor@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")

# What each package's share/doc folder holds: the licence in Debian's
# copyright format, and a changelog compressed as Debian wants it.
set(VELMOR_DEBIAN_PACKAGES libmediakit0 libmediakit-dev velmor)
set(VELMOR_DEBIAN_COMPONENTS kit kit_dev velmor)
# The build's date, or SOURCE_DATE_EPOCH's when it is set, which
# string(TIMESTAMP) follows.
string(TIMESTAMP VELMOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE VELMOR_LICENSE_TEXT)
string(REGEX REPLACE "^MIT License\n\n" "" VELMOR_LICENSE_BODY "${VELMOR_LICENSE_TEXT}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${VELMOR_LICENSE_TEXT}")
set(VELMOR_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^Copyright[^\n]*\n\n" "" VELMOR_LICENSE_TERMS "${VELMOR_LICENSE_BODY}")
# Debian's copyright format: every paragraph of the licence indented by
# one space, blank lines written as " .".
string(REGEX REPLACE "\n+$" "" VELMOR_LICENSE_TERMS "${VELMOR_LICENSE_TERMS}")
string(REPLACE "\n\n" "\n.\n" VELMOR_LICENSE_TERMS "${VELMOR_LICENSE_TERMS}")
string(REPLACE "\n" "\n " VELMOR_LICENSE_TERMS "${VELMOR_LICENSE_TERMS}")

find_program(GZIP gzip)
foreach(package component IN ZIP_LISTS VELMOR_DEBIAN_PACKAGES VELMOR_DEBIAN_COMPONENTS)
  set(VELMOR_DEBIAN_PACKAGE ${package})
  set(docdir ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${docdir}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${docdir}/changelog @ONLY)
  install(FILES ${docdir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(GZIP)
    add_custom_command(OUTPUT ${docdir}/changelog.gz
      COMMAND ${GZIP} -9nc ${docdir}/changelog > ${docdir}/changelog.gz
      DEPENDS ${docdir}/changelog VERBATIM)
    add_custom_target(${package}-changelog ALL DEPENDS ${docdir}/changelog.gz)
    install(FILES ${docdir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "The velmor authors")
set(CPACK_PACKAGE_CONTACT "${VELMOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis; CPack
# puts the summary before it unless the summary is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${VELMOR_DEBIAN_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the system's libraries, from dpkg-shlibdeps; the build's
# own kit is found in the build tree, and the packages' dependencies on one
# another are named below, at this exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_KIT_PACKAGE_NAME libmediakit0)
set(CPACK_DEBIAN_KIT_PACKAGE_SECTION libs)
# The dynamic linker's cache is brought up to date by dpkg's trigger.
set(CPACK_DEBIAN_KIT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_KIT_DESCRIPTION "BeOS-style Media Kit for media nodes and add-ons (library)
A BeOS-style Media Kit for Linux: ports, control threads, timed event
queues, buffers and buffer groups, time sources, a roster that connects
media nodes, add-on loading, and media services shared by a user's programs
through a per-user media server.
.
This package holds the shared library.")

set(CPACK_DEBIAN_KIT_DEV_PACKAGE_NAME libmediakit-dev)
set(CPACK_DEBIAN_KIT_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_KIT_DEV_PACKAGE_DEPENDS "libmediakit0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_KIT_DEV_DESCRIPTION "BeOS-style Media Kit for media nodes and add-ons (development files)
A BeOS-style Media Kit for Linux: ports, control threads, timed event
queues, buffers and buffer groups, time sources, a roster that connects
media nodes, add-on loading, and media services shared by a user's programs
through a per-user media server.
.
This package holds the headers, the CMake package (find_package(mediakit)),
the pkg-config file mediakit.pc and the API reference.")

set(CPACK_DEBIAN_VELMOR_PACKAGE_NAME velmor)
set(CPACK_DEBIAN_VELMOR_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_VELMOR_PACKAGE_DEPENDS "libmediakit0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_VELMOR_DESCRIPTION "fan-out media node, its host velmor-run and the media server
Velmor is a media add-on whose one node takes one input stream and copies
every buffer, byte for byte with its timing header, to each of any number
of consumers, keeping time and latency as it goes.
.
This package holds the add-on; velmor-run, which streams a tone, a sound
file or JACK through the node to files, checksum sinks or JACK and checks
every copy; velmor-media-server, the per-user media server, with its
systemd user units; and examples of writing nodes.")

include(CPack)
