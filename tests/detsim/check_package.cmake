# SPDX-License-Identifier: BSD-3-Clause
cmake_minimum_required(VERSION 3.25)
# Builds the Debian packages of the build tree and checks them: the
# packages Debian would name, each with its parts, stripped objects whose
# debug symbols are in the -dbgsym packages, an installed detsim that runs,
# and lintian without errors or warnings.
file(REMOVE_RECURSE ${BUILD}/package)
execute_process(COMMAND cpack -G DEB WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${out}")
endif()
if(POINTER_SIZE EQUAL 4)
  set(arch i386)
else()
  set(arch amd64)
endif()
string(REPLACE "." "\\." version ${VERSION})
file(GLOB found RELATIVE ${BUILD}/package ${BUILD}/package/*.deb ${BUILD}/package/*.ddeb)
list(SORT found)
set(want detsim-dbgsym_${VERSION}_${arch}.ddeb detsim_${VERSION}_${arch}.deb libdetmethods-dev_${VERSION}_${arch}.deb
    libdetmethods1-dbgsym_${VERSION}_${arch}.ddeb libdetmethods1_${VERSION}_${arch}.deb)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "packages: ${found}\nexpected: ${want}")
endif()

# What each package holds, and what it must not.
set(lib_has ./usr/lib/i386-linux-gnu/libdetmethods.so.1 ./usr/lib/i386-linux-gnu/libdetmethods.so.1.0.0
    ./usr/share/doc/libdetmethods1/copyright ./usr/share/doc/libdetmethods1/changelog.gz)
set(lib_lacks /include/ /libdetmethods.so$ /pkgconfig/ /cmake/ simhost detsim)
set(dev_has ./usr/include/detmethods/detmethods.h ./usr/include/detmethods/panStructures.h
    ./usr/include/detmethods/cmdCfgUtil.h ./usr/share/doc/libdetmethods-dev/host-contract.md.gz
    ./usr/share/doc/libdetmethods-dev/README.md.gz ./usr/share/man/man3/detmethods.3.gz
    "./usr/lib/i386-linux-gnu/libdetmethods.so -> libdetmethods.so.1"
    ./usr/lib/i386-linux-gnu/pkgconfig/detmethods.pc ./usr/lib/i386-linux-gnu/cmake/detmethods/detmethodsConfig.cmake
    ./usr/share/doc/libdetmethods-dev/copyright ./usr/share/doc/libdetmethods-dev/host-guide.md.gz
    ./usr/share/doc/libdetmethods-dev/examples/minimal-host/host.c
    ./usr/share/doc/libdetmethods-dev/examples/minimal-host/CMakeLists.txt
    ./usr/share/doc/libdetmethods-dev/examples/minimal-host/README.md
    ./usr/share/cmake/detmethods/detmethodsConfig.cmake ./usr/share/cmake/detmethods/detmethodsConfigVersion.cmake)
set(dev_lacks libdetmethods.so.1.0.0 simhost detsim)
set(detsim_has ./usr/bin/detsim ./usr/lib/i386-linux-gnu/detsim/libsimhost.so.1.0.0
    "./usr/lib/i386-linux-gnu/detsim/libsimhost.so.1 -> libsimhost.so.1.0.0"
    ./usr/share/detmethods/detsim.toml ./usr/share/man/man1/detsim.1.gz ./usr/share/man/man5/detsim.toml.5.gz
    ./usr/share/doc/detsim/README.md.gz ./usr/share/doc/detsim/detsim.md.gz ./usr/share/doc/detsim/quicklook.png
    ./usr/share/doc/detsim/copyright
    ./usr/share/doc/detsim/changelog.gz)
# Test support stays out.
set(detsim_lacks libdetmethods /include/ "libsimhost.so$" simtest testkit simGuard simFitsRead)
if(NOT arch STREQUAL "i386")
  foreach(v lib_has dev_has detsim_has)
    string(REPLACE i386-linux-gnu x86_64-linux-gnu ${v} "${${v}}")
  endforeach()
endif()
foreach(p lib:libdetmethods1 dev:libdetmethods-dev detsim:detsim)
  string(REPLACE ":" ";" p ${p})
  list(GET p 0 part)
  list(GET p 1 name)
  set(deb ${BUILD}/package/${name}_${VERSION}_${arch}.deb)
  execute_process(COMMAND dpkg-deb -f ${deb} Architecture OUTPUT_VARIABLE a OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT a STREQUAL arch)
    message(FATAL_ERROR "${name}: architecture ${a}, not ${arch}")
  endif()
  execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE listing)
  string(REGEX REPLACE "[^\n]* \\./" "./" files "${listing}")
  foreach(f ${${part}_has})
    string(FIND "${files}" "${f}\n" at)
    string(FIND "${files}" "${f} -> " link)
    if(at EQUAL -1 AND link EQUAL -1)
      message(FATAL_ERROR "${name} lacks ${f}:\n${files}")
    endif()
  endforeach()
  string(REPLACE "\n" ";" lines "${files}")
  foreach(pattern ${${part}_lacks})
    foreach(line ${lines})
      if(line MATCHES "${pattern}" AND NOT line MATCHES "^\\./usr/share/doc/${name}")
        message(FATAL_ERROR "${name} holds ${line}, which belongs elsewhere")
      endif()
    endforeach()
  endforeach()
endforeach()
execute_process(COMMAND dpkg-deb -f ${BUILD}/package/libdetmethods-dev_${VERSION}_${arch}.deb Depends OUTPUT_VARIABLE dep)
if(NOT dep MATCHES "libdetmethods1 \\(= ${version}\\)")
  message(FATAL_ERROR "libdetmethods-dev depends on ${dep}")
endif()
execute_process(COMMAND dpkg-deb -f ${BUILD}/package/detsim_${VERSION}_${arch}.deb Depends OUTPUT_VARIABLE dep)
if(NOT dep MATCHES "libdetmethods1 \\(= ${version}\\)" OR NOT dep MATCHES "libcfitsio" OR NOT dep MATCHES "libpng"
   OR NOT dep MATCHES "libedit2")
  message(FATAL_ERROR "detsim depends on ${dep}")
endif()

# Installed side by side, the stripped objects run, and each has its debug
# symbols, under its build id, in the -dbgsym package.
set(root ${BUILD}/package/root)
foreach(f ${found})
  execute_process(COMMAND dpkg-deb -x ${BUILD}/package/${f} ${root} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${f}")
  endif()
endforeach()
file(GLOB_RECURSE libs ${root}/usr/lib/*.so.1.0.0)
foreach(obj ${root}/usr/bin/detsim ${libs})
  execute_process(COMMAND readelf -S -n ${obj} OUTPUT_VARIABLE elf)
  if(elf MATCHES "\\.debug_info")
    message(FATAL_ERROR "${obj} is not stripped")
  endif()
  if(NOT elf MATCHES "Build ID: (..)([0-9a-f]+)")
    message(FATAL_ERROR "${obj} has no build id")
  endif()
  if(NOT EXISTS ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    message(FATAL_ERROR "no debug symbols for ${obj}")
  endif()
endforeach()
execute_process(COMMAND ${root}/usr/bin/detsim --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "look")
  message(FATAL_ERROR "the installed detsim does not run (${rc}): ${out}")
endif()

# The manual pages render as man shows them, each with its name; the
# pkg-config file names the packages' prefix, as plain paths.
foreach(page man1/detsim.1.gz man5/detsim.toml.5.gz man3/detmethods.3.gz)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPAGER=cat MANWIDTH=80 man -l ${root}/usr/share/man/${page}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "NAME" OR NOT err STREQUAL "")
    message(FATAL_ERROR "man -l ${page} (${rc}): ${err}")
  endif()
endforeach()
file(GLOB_RECURSE pcfile ${root}/usr/lib/*/pkgconfig/detmethods.pc)
file(READ "${pcfile}" pctext)
if(NOT pctext MATCHES "\nprefix=/usr\n" OR pctext MATCHES "\\.\\.")
  message(FATAL_ERROR "detmethods.pc does not name /usr plainly:\n${pctext}")
endif()

# lintian prints a line per error (E:) and warning (W:).
list(TRANSFORM found PREPEND ${BUILD}/package/ OUTPUT_VARIABLE paths)
execute_process(COMMAND lintian --fail-on error,warning ${paths}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian (${rc}):\n${out}${err}")
endif()
message(STATUS "${found}: ${arch}, all parts in place, lintian clean")
