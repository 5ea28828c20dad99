# SPDX-License-Identifier: BSD-3-Clause
# CPack: Debian packages as Debian names them, one per install component:
#   lib     libdetmethods1     the runtime library
#   dev     libdetmethods-dev  its headers, link, pkg-config file, CMake package,
#                              the host's documents and the example host
#   detsim  detsim             the program with its private simulated host,
#                              configuration, manual pages and guides
# Each ships its copyright and changelog; the objects are stripped, their
# debug symbols go to -dbgsym packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev detsim)
set(CPACK_PACKAGE_NAME detmethods)
set(CPACK_PACKAGE_VENDOR "detmethods")
set(CPACK_PACKAGE_CONTACT "detmethods maintainers <maintainers@detmethods.invalid>")
set(CPACK_DEBIAN_PACKAGE_SOURCE detmethods)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Each package's description holds its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish_packages.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libdetmethods1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "detector methods library of an array-detector acquisition system
The library that the host daemon of an array-detector acquisition system
loads and calls: it runs exposures, reads frames from the detector
controller, co-adds and Fowler/CDS-combines them, descrambles each image
into pixel order, serves the detector's attributes with their access rules,
range checks and unit conversions, and checks the bias voltages' health.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdetmethods-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdetmethods1 ${exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "detector methods library - development files
The public header of the detector methods library and the host's shared
headers, its link library, pkg-config file and CMake package, the host
contract (document and manual page), the host guide and an example host
in C, for building host programs that call the library's entry points.")

set(CPACK_DEBIAN_DETSIM_PACKAGE_NAME detsim)
set(CPACK_DEBIAN_DETSIM_PACKAGE_SECTION science)
# detsim loads the library with dlopen: no link shows the dependency.
set(CPACK_DEBIAN_DETSIM_PACKAGE_DEPENDS "libdetmethods1 ${exact}")
set(CPACK_DEBIAN_DETSIM_DESCRIPTION "simulated host for the detector methods library
detsim runs the detector methods library without hardware: it loads the
library as the host daemon does, defines the detector's attributes from a
configuration, runs exposures through the host's tasks against a simulated
detector controller, writes FITS images, prints their statistics and draws
quick looks of them as PNG files. Its manual pages describe every command
and every configuration key.")

# The pkg-config file, written at install time with the prefix installed
# under (a plain path: no ".." in the flags). Under CPack's staging the
# prefix is the packages' own.
set(DETM_PC_PREFIX "@DETM_PC_PREFIX@")
configure_file(cmake/detmethods.pc.in ${PROJECT_BINARY_DIR}/detmethods.pc.in @ONLY)
install(CODE "
  set(DETM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(DETM_PC_PREFIX MATCHES \"/_CPack_Packages/\")
    set(DETM_PC_PREFIX \"${CPACK_PACKAGING_INSTALL_PREFIX}\")
  endif()
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/detmethods.pc\")
  message(STATUS \"Installing: \${pc} (prefix \${DETM_PC_PREFIX})\")
  configure_file(\"${PROJECT_BINARY_DIR}/detmethods.pc.in\" \"\${pc}\" @ONLY)
" COMPONENT dev)
# The CMake package's front for projects of every word size.
configure_file(cmake/detmethodsFront.cmake.in ${PROJECT_BINARY_DIR}/front/detmethodsConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/front/detmethodsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/front/detmethodsConfig.cmake ${PROJECT_BINARY_DIR}/front/detmethodsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_DATADIR}/cmake/detmethods COMPONENT dev)
# The example host, as an integrator copies it out and builds it.
install(FILES examples/minimal-host/host.c examples/minimal-host/CMakeLists.txt examples/minimal-host/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME}/examples/minimal-host COMPONENT dev)

# Copyright, changelog, the manual pages and the packages' documents,
# compressed as Debian ships them. The integrator's documents (the README,
# the host guide and contract, building and packaging) go beside the
# headers; detsim's guides (with the README and the quick look's figure)
# with detsim. A guide that another part of the tree has not written yet
# is left out.
set(debdir ${PROJECT_BINARY_DIR}/debian)
configure_file(cmake/debian/changelog.in ${debdir}/changelog @ONLY)
set(dev_docs README.md docs/host-guide.md docs/host-contract.md docs/building.md)
set(detsim_docs README.md docs/detsim.md docs/detector-model.md docs/reduce.md docs/image-files.md
    docs/quicklook.md)
set(pages sim/detsim/detsim.1 sim/detsim/detsim.toml.5 docs/detmethods.3)
foreach(part dev detsim)
  set(${part}_gz "")
  foreach(doc ${${part}_docs})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
      get_filename_component(n ${doc} NAME)
      list(APPEND ${part}_gz ${debdir}/${part}/${n}.gz)
      configure_file(${doc} ${debdir}/${part}/${n} COPYONLY)
    endif()
  endforeach()
endforeach()
foreach(page ${pages})
  get_filename_component(n ${page} NAME)
  configure_file(${page} ${debdir}/${n} COPYONLY)
endforeach()
file(GLOB_RECURSE plain LIST_DIRECTORIES false ${debdir}/*)
list(FILTER plain EXCLUDE REGEX "\\.gz$")
foreach(f ${plain})
  execute_process(COMMAND gzip -9nf ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${f} failed")
  endif()
endforeach()
foreach(c lib dev detsim)
  string(TOUPPER ${c} C)
  install(FILES cmake/debian/copyright ${debdir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${C}_PACKAGE_NAME} COMPONENT ${c})
endforeach()
install(FILES ${debdir}/detsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT detsim)
install(FILES ${debdir}/detsim.toml.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT detsim)
install(FILES ${debdir}/detmethods.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
install(FILES ${dev_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME} COMPONENT dev)
install(FILES ${detsim_gz} docs/quicklook.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DETSIM_PACKAGE_NAME} COMPONENT detsim)
include(CPack)
