cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix and builds a host against it with
# pkg-config, as an integrator would.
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
file(GLOB_RECURSE cfg ${prefix}/*/detmethodsConfig.cmake)
file(GLOB_RECURSE lib ${prefix}/*/libdetmethods.so)
foreach(v pc cfg lib)
  if(NOT ${v})
    message(FATAL_ERROR "installed tree lacks ${v}")
  endif()
endforeach()
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
execute_process(COMMAND pkg-config --cflags --libs detmethods OUTPUT_VARIABLE flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know detmethods")
endif()
separate_arguments(flags)
separate_arguments(SAN_FLAGS)
execute_process(COMMAND ${CC} ${ARCH_FLAGS} -std=c11 -Wall -Wextra -pedantic -Werror ${SOURCE}
                ${flags} ${SIMHOST} ${SAN_FLAGS} -o ${WORK}/host
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host build failed: ${err}")
endif()
get_filename_component(libdir ${lib} DIRECTORY)
get_filename_component(simdir ${SIMHOST} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir}:${simdir})
# An instrumented test build installs an instrumented library.
set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)
execute_process(COMMAND ${WORK}/host RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host run failed")
endif()
message(STATUS "installed headers, pkg-config file and library serve a host")
