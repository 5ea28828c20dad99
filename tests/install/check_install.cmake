# SPDX-License-Identifier: BSD-3-Clause
cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix and, against it alone, as an
# integrator would and as the host guide says: compiles every export's address
# against the public header as C99 and C++17, builds a host with pkg-config,
# and builds and runs the example host both with pkg-config and with the
# CMake package, from the copy of the example that the -dev package
# installs; and that the CMake package, configured for 64 bits, says why it
# cannot serve.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
# The library and its development files, as libdetmethods1 and
# libdetmethods-dev install them.
foreach(component lib dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component ${component}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install of ${component} failed")
  endif()
endforeach()
file(GLOB_RECURSE pc ${prefix}/*/detmethods.pc)
file(GLOB_RECURSE cfg ${prefix}/lib/*/detmethodsConfig.cmake)
set(front ${prefix}/share/cmake/detmethods/detmethodsConfig.cmake)
file(GLOB_RECURSE lib ${prefix}/*/libdetmethods.so)
file(GLOB_RECURSE contract ${prefix}/share/doc/libdetmethods-dev/host-contract.md.gz)
file(GLOB_RECURSE manual ${prefix}/share/man/man3/detmethods.3.gz)
set(header ${prefix}/include/detmethods/detmethods.h)
foreach(v pc cfg front lib contract manual header)
  if(NOT ${v} OR NOT EXISTS "${${v}}")
    message(FATAL_ERROR "installed tree lacks ${v}")
  endif()
endforeach()

macro(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed: ${out}${err}")
  endif()
endmacro()

# pkg-config from the library's own pkg-config folder (the i386 one for the
# 32-bit library), as the host guide says; its flags name plain paths.
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
run("pkg-config" pkg-config --cflags --libs detmethods)
string(STRIP "${out}" flags)
if(flags MATCHES "(^|/)\\.\\.(/| |$)" OR NOT flags MATCHES "-I${prefix}/include/detmethods( |$)")
  message(FATAL_ERROR "pkg-config's flags are not plain paths under ${prefix}: ${flags}")
endif()
separate_arguments(flags)
separate_arguments(SAN_FLAGS)
separate_arguments(ARCH_FLAGS)

# Every export with the type the interface gives it, in both languages.
set(strict -Wall -Wextra -Werror -pedantic-errors)
run("C99 build of the exports" ${CC} ${ARCH_FLAGS} -std=c99 ${strict} -c ${SRCDIR}/tests/install/exports.c
    ${flags} -o ${WORK}/exports-c.o)
run("C++17 build of the exports" ${CC} ${ARCH_FLAGS} -x c++ -std=c++17 ${strict} -c
    ${SRCDIR}/tests/install/exports.c ${flags} -o ${WORK}/exports-cxx.o)

get_filename_component(libdir ${lib} DIRECTORY)
get_filename_component(simdir ${SIMHOST} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir}:${simdir})
# An instrumented test build installs an instrumented library.
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)

# The shared headers and the library with the simulated host's services.
run("host build" ${CC} ${ARCH_FLAGS} -std=c11 -Wall -Wextra -pedantic -Werror ${SRCDIR}/tests/install/host.c
    ${flags} ${SIMHOST} ${SAN_FLAGS} -o ${WORK}/host)
run("host run" ${WORK}/host)

# The example host as the -dev package installs it, copied out as the
# contract says; built with pkg-config: its services in the executable, the
# library a needed object of the program.
file(GLOB installed ${prefix}/share/doc/libdetmethods-dev/examples/minimal-host/*)
if(NOT installed)
  message(FATAL_ERROR "the example host is not installed")
endif()
set(example ${WORK}/minimal-host)
file(COPY ${installed} DESTINATION ${example})
run("example build with pkg-config" ${CC} ${ARCH_FLAGS} -std=c99 -Wall -Wextra -pedantic -Werror
    ${example}/host.c ${flags} ${SAN_FLAGS} -o ${WORK}/minimal-host-pc)
run("readelf" readelf -d ${WORK}/minimal-host-pc)
if(NOT out MATCHES "NEEDED[^\n]*libdetmethods\\.so\\.1")
  message(FATAL_ERROR "the example does not need libdetmethods.so.1:\n${out}")
endif()
run("example with pkg-config" ${WORK}/minimal-host-pc)
message(STATUS "${out}")

# The example host with find_package(detmethods).
string(REPLACE ";" " " cflags "${ARCH_FLAGS};${SAN_FLAGS}")
run("example configure with find_package" ${CMAKE_COMMAND} -S ${example} -B ${WORK}/example
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${cflags}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2)
run("example build with find_package" ${CMAKE_COMMAND} --build ${WORK}/example)
run("example with find_package" ${WORK}/example/minimal-host)
message(STATUS "${out}")
# Configured for 64 bits, the CMake package says why it cannot serve.
run("64-bit compiler check" ${CC} -m64 -x c -c /dev/null -o ${WORK}/null64.o)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${example} -B ${WORK}/example64 -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_C_FLAGS=-m64 -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
if(rc EQUAL 0 OR NOT said MATCHES "libdetmethods is a 32-bit \\(i386\\) library, but this project is configured for 64 bits" OR NOT said MATCHES "-DCMAKE_C_FLAGS=-m32")
  message(FATAL_ERROR "a 64-bit configuration of the example (${rc}) did not say why:\n${out}${err}")
endif()
message(STATUS "installed header, documents, pkg-config file, CMake package, example and library serve a host")
