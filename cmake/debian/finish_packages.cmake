# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack after it has built the packages, to mend what CPack's
# Debian generator gets wrong:
# - its -dbgsym packages list absolute build paths in md5sums and lack the
#   documentation folder; Debian's link theirs to the main package's one;
# - it calls ldconfig from postinst and postrm beside the ldconfig trigger,
#   which alone is how Debian runs ldconfig now;
# - it declares shlibs for private libraries too.
# Each package that needs it is unpacked, mended and built again, before
# CPack copies it out.
foreach(pkg ${CPACK_PACKAGE_FILES})
  get_filename_component(dir ${pkg} DIRECTORY)
  set(dir ${dir}/_finish)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND dpkg-deb -R ${pkg} ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${pkg}")
  endif()
  execute_process(COMMAND dpkg-deb -f ${pkg} Package OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(changed FALSE)
  if(pkg MATCHES "\\.ddeb$" AND name MATCHES "^(.*)-dbgsym$")
    file(MAKE_DIRECTORY ${dir}/usr/share/doc)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${dir}/usr/share/doc/${name} SYMBOLIC)
    file(GLOB_RECURSE debug RELATIVE ${dir} ${dir}/usr/*)
    list(SORT debug)
    set(sums "")
    foreach(f ${debug})
      if(NOT IS_SYMLINK ${dir}/${f})
        file(MD5 ${dir}/${f} sum)
        string(APPEND sums "${sum}  ${f}\n")
      endif()
    endforeach()
    file(WRITE ${dir}/DEBIAN/md5sums "${sums}")
    set(changed TRUE)
  endif()
  if(NOT EXISTS ${dir}/DEBIAN/triggers AND EXISTS ${dir}/DEBIAN/shlibs)
    # A package without a public library (detsim and its private simulated
    # host) offers none to link against.
    file(REMOVE ${dir}/DEBIAN/shlibs)
    set(changed TRUE)
  endif()
  if(EXISTS ${dir}/DEBIAN/triggers)
    foreach(script postinst postrm)
      if(EXISTS ${dir}/DEBIAN/${script})
        file(STRINGS ${dir}/DEBIAN/${script} lines REGEX "[^#]*[a-z]")
        list(FILTER lines EXCLUDE REGEX "^(#!|set -e|if \\[|fi$|\tldconfig$)")
        if(NOT lines)
          file(REMOVE ${dir}/DEBIAN/${script})
          set(changed TRUE)
        endif()
      endif()
    endforeach()
  endif()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z6 -b ${dir} ${pkg}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot build ${pkg} again: ${err}")
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
