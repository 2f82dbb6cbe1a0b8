# Install rules and packages: cpack -G DEB on Linux, cpack -G ZIP on Windows.
#
# The version comes from project(); the copyright line and the licence text
# from LICENSE. Everything a package ships besides the executable is made here
# from those two sources, so that nothing repeats them.

file(READ ${PROJECT_SOURCE_DIR}/LICENSE varnimoc_license)
string(REGEX MATCH "Copyright \\(c\\) [^\n]+" VARNIMOC_COPYRIGHT "${varnimoc_license}")
if(NOT VARNIMOC_COPYRIGHT)
  message(FATAL_ERROR "LICENSE holds no copyright line")
endif()
# The newest section of CHANGELOG.md names this version: a release cannot
# ship with the notes of another.
set(changelog_md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_md})
# Lines as a list; a ";" in them would split a line, so it is held as "<semicolon>".
file(READ ${changelog_md} changelog_text)
string(REPLACE ";" "<semicolon>" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(varnimoc_release_lines "")
set(changelog_section "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## \\[([^]]+)\\]")
    if(changelog_section)
      break()
    endif()
    set(changelog_section "${CMAKE_MATCH_1}")
  elseif(changelog_section)
    list(APPEND varnimoc_release_lines "${line}")
  endif()
endforeach()
if(NOT changelog_section STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest section is [${changelog_section}], "
                      "not the version in project(), [${PROJECT_VERSION}]")
endif()

set(VARNIMOC_DESCRIPTION "report and recompute the summary statistics of a binary raster grid")
set(VARNIMOC_MAINTAINER
    "varnimoc developers <maintainers@users.noreply.c-seed-67950f4d.example>")

set(CPACK_PACKAGE_NAME varnimoc)
set(CPACK_PACKAGE_VENDOR "The varnimoc authors")
set(CPACK_PACKAGE_CONTACT "${VARNIMOC_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VARNIMOC_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # What a Windows user reads, with Windows line ends: the README for
  # Windows, the manual page as plain text, and the licence.
  set(readme_windows ${PROJECT_SOURCE_DIR}/doc/README-windows.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_windows})
  file(READ ${readme_windows} readme_text)
  string(REPLACE "\n" "\r\n" readme_text "${readme_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme_text}")
  find_program(GROFF groff REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/varnimoc.txt
                     COMMAND sh -c "\"$0\" -t -man -Tascii -rHY=0 -P-cbou \"$1\" | sed 's/$/\\r/' > \"$2\""
                             ${GROFF} ${PROJECT_BINARY_DIR}/varnimoc.1
                             ${PROJECT_BINARY_DIR}/varnimoc.txt
                     DEPENDS ${PROJECT_BINARY_DIR}/varnimoc.1
                     VERBATIM)
  add_custom_target(windows_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/varnimoc.txt)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/varnimoc.txt LICENSE
          DESTINATION .)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

# Debian's own layout for the documentation of a native package: the licence
# in the machine-readable copyright format, the changelog and the manual page
# compressed with gzip -9n (no name, no time stamp: the same bytes every build).
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n+" "" license_terms "${varnimoc_license}")
string(STRIP "${license_terms}" license_terms)
string(REGEX REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REGEX REPLACE "\n" "\n " license_terms "${license_terms}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" copyright_holder "${VARNIMOC_COPYRIGHT}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: varnimoc\n"
     "\n"
     "Files: *\n"
     "Copyright: ${copyright_holder}\n"
     "License: Expat\n"
     " ${license_terms}\n")

# The Debian changelog is the top section of CHANGELOG.md, which must be the
# version's: its bullets become the entry's, its headings and prose go. The
# date honours SOURCE_DATE_EPOCH, for reproducible packages.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_entries "")
foreach(line IN LISTS varnimoc_release_lines)
  if(line MATCHES "^- (.*)$")
    string(APPEND debian_entries "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$")
    string(APPEND debian_entries "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
string(REPLACE "<semicolon>" ";" debian_entries "${debian_entries}")
file(WRITE ${PROJECT_BINARY_DIR}/changelog
     "varnimoc (${PROJECT_VERSION}) unstable; urgency=medium\n"
     "\n"
     "${debian_entries}"
     "\n"
     " -- ${VARNIMOC_MAINTAINER}  ${changelog_date}\n")

find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(doc varnimoc.1 changelog)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${doc}.gz
                     COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${GZIP}
                             ${PROJECT_BINARY_DIR}/${doc} ${PROJECT_BINARY_DIR}/${doc}.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/${doc}
                     VERBATIM)
  list(APPEND compressed ${PROJECT_BINARY_DIR}/${doc}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${PROJECT_BINARY_DIR}/varnimoc.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The extended description, below the summary line; Debian wants lines of at
# most 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "varnimoc prints the geometry and the stored statistics of a binary grid
file, and recomputes them with a full rescan that stores them back into
the file's header.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNIMOC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the C library, for the executable
# The companions beside it: the Python ones need python3, the raster converter
# GDAL's Python bindings and numpy, which most users of the tool do without.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-gdal, python3-numpy")
# varnimoc-slurm-scan submits through a cluster's sbatch, squeue and scancel.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS slurm-client)
if(CMAKE_CROSSCOMPILING)
  # Debian's name for the target processor; dpkg-shlibdeps then finds the
  # target's libraries where Debian's multiarch packages put them
  # (libc6:arm64 and so on).
  set(debian_architectures aarch64=arm64 x86_64=amd64 s390x=s390x riscv64=riscv64
                           powerpc64le=ppc64el)
  foreach(pair IN LISTS debian_architectures)
    if(pair MATCHES "^${CMAKE_SYSTEM_PROCESSOR}=(.+)$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
