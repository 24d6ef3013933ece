# Lays out each staged component as a Debian binary package and builds it
# with dpkg-deb. Run by CPack's External generator (`cpack` in the build
# tree), which has installed every component under
# ${CPACK_TEMPORARY_DIRECTORY}/<package>/usr; the settings come from
# cmake/Install.cmake as CPACK_EV3_* variables.
#
# What dh would do for a package built from source, in the same order: strip
# the ELF files (no .comment or .note sections), add the copyright file and
# the compressed changelog, the shlibs file and the ldconfig trigger of the
# library package (no maintainer script runs ldconfig), the maintainer
# scripts that packaging/debian holds as <package>.<script>, Depends from
# dpkg-shlibdeps, md5sums, the control file, and dpkg-deb with files owned
# by root.

cmake_minimum_required(VERSION 3.21)

set(here "${CMAKE_CURRENT_LIST_DIR}")
set(work "${CPACK_TEMPORARY_DIRECTORY}")
set(version "${CPACK_EV3_VERSION}")
set(arch "${CPACK_EV3_ARCH}")

foreach(tool IN ITEMS dpkg-deb dpkg-shlibdeps gzip)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
        message(FATAL_ERROR "${tool} is needed to build the Debian packages (dpkg-dev has dpkg-shlibdeps)")
    endif()
endforeach()
if(NOT arch OR NOT CPACK_EV3_STRIP)
    message(FATAL_ERROR "the build tree knows no Debian architecture or no strip: configure it where dpkg and binutils are")
endif()

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command}: ${result}\n${out}${err}")
    endif()
endfunction()

# The changelog's latest entry must be this version: a release without an
# entry of its own would ship the previous one's.
file(STRINGS "${here}/changelog" head LIMIT_COUNT 1)
if(NOT head MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
    message(FATAL_ERROR "${here}/changelog: the first line is not an entry's header: ${head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${here}/changelog: the latest entry is ${CMAKE_MATCH_1}, the packages are ${version}; add an entry")
endif()

# dpkg-shlibdeps finds the packages being built as debian/<package>/ beside
# an (empty) debian/control, as in a source tree; it then takes our own
# library's dependency from debian/<library>/DEBIAN/shlibs.
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
foreach(package IN LISTS CPACK_EV3_PACKAGES)
    if(NOT IS_DIRECTORY "${work}/${package}")
        message(FATAL_ERROR "nothing was installed for ${package}")
    endif()
    file(REMOVE_RECURSE "${work}/debian/${package}")
    file(RENAME "${work}/${package}" "${work}/debian/${package}")
endforeach()

function(is_elf out path)
    set(${out} FALSE PARENT_SCOPE)
    if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
        return()
    endif()
    file(READ "${path}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        set(${out} TRUE PARENT_SCOPE)
    endif()
endfunction()

# First pass: the files of every package, then their metadata; the second
# pass needs every library package's shlibs in place.
foreach(package IN LISTS CPACK_EV3_PACKAGES)
    set(root "${work}/debian/${package}")
    set(doc "${root}/usr/share/doc/${package}")

    file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
    set(elves "")
    foreach(path IN LISTS files)
        is_elf(elf "${path}")
        if(NOT elf)
            continue()
        endif()
        list(APPEND elves "${path}")
        # Libraries and plugins keep only the symbols they export; programs
        # lose them all.
        if(path MATCHES "\\.so(\\.[0-9]+)*$")
            set(how --strip-unneeded)
        else()
            set(how --strip-all)
        endif()
        run("${CPACK_EV3_STRIP}" ${how} --remove-section=.comment --remove-section=.note "${path}")
    endforeach()
    set(elves_${package} "${elves}")

    file(MAKE_DIRECTORY "${doc}")
    file(COPY_FILE "${here}/copyright" "${doc}/copyright")
    # As Debian compresses it: gzip -9, without a name or a time stamp.
    file(COPY_FILE "${here}/changelog" "${doc}/changelog.Debian")
    run(gzip -9nf "${doc}/changelog.Debian")
    if(EXISTS "${here}/${package}.lintian-overrides")
        set(overrides "${root}/usr/share/lintian/overrides")
        file(MAKE_DIRECTORY "${overrides}")
        file(COPY_FILE "${here}/${package}.lintian-overrides" "${overrides}/${package}")
    endif()

    file(MAKE_DIRECTORY "${root}/DEBIAN")
    foreach(script preinst postinst prerm postrm)
        if(EXISTS "${here}/${package}.${script}")
            file(COPY_FILE "${here}/${package}.${script}" "${root}/DEBIAN/${script}")
            file(CHMOD "${root}/DEBIAN/${script}" PERMISSIONS
                OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        endif()
    endforeach()
    if(DEFINED CPACK_EV3_${package}_SHLIBS)
        # ldconfig runs once when dpkg is done, through its trigger, instead
        # of from a maintainer script of every library package.
        file(WRITE "${root}/DEBIAN/shlibs" "${CPACK_EV3_${package}_SHLIBS}\n")
        file(WRITE "${root}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    endif()
endforeach()

foreach(package IN LISTS CPACK_EV3_PACKAGES)
    set(root "${work}/debian/${package}")

    set(depends "${CPACK_EV3_${package}_DEPENDS}")
    if(elves_${package})
        # Our own libraries are found in debian/<library>/; their shlibs
        # name the package, not a file of this machine.
        set(substvars "${work}/debian/${package}.substvars")
        file(REMOVE "${substvars}")
        run(dpkg-shlibdeps "-T${substvars}" -e ${elves_${package}})
        file(STRINGS "${substvars}" found REGEX "^shlibs:Depends=")
        string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
        if(found)
            list(PREPEND depends "${found}")
        endif()
    endif()
    list(JOIN depends ", " depends)

    # Modes as dh_fixperms leaves them, whatever the umask was: folders,
    # programs and maintainer scripts 0755, every other file 0644.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
    foreach(path IN LISTS entries)
        if(IS_SYMLINK "${path}")
            continue()
        elseif(IS_DIRECTORY "${path}")
            set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        else()
            execute_process(COMMAND test -x "${path}" RESULT_VARIABLE notExecutable)
            if(notExecutable EQUAL 0)
                set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
            else()
                set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
            endif()
        endif()
        file(CHMOD "${path}" PERMISSIONS ${mode})
    endforeach()

    # md5sums and Installed-Size (in KiB, as dpkg-gencontrol counts: each
    # file and link rounded up, each folder one).
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
    list(SORT entries)
    set(md5sums "")
    set(size 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        endif()
        set(path "${root}/${entry}")
        if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
            math(EXPR size "${size} + 1")
        else()
            file(MD5 "${path}" sum)
            string(APPEND md5sums "${sum}  ${entry}\n")
            file(SIZE "${path}" bytes)
            math(EXPR size "${size} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

    # The long description: one space before every line, " ." for an empty one.
    string(REGEX REPLACE "\n+$" "" long "${CPACK_EV3_${package}_DESCRIPTION}")
    string(REPLACE "\n\n" "\n.\n" long "${long}")
    string(REPLACE "\n" "\n " long " ${long}")
    set(control "Package: ${package}\n")
    if(NOT package STREQUAL CPACK_EV3_SOURCE)
        string(APPEND control "Source: ${CPACK_EV3_SOURCE}\n")
    endif()
    string(APPEND control
        "Version: ${version}\n"
        "Architecture: ${arch}\n"
        "Maintainer: ${CPACK_EV3_MAINTAINER}\n"
        "Installed-Size: ${size}\n")
    if(depends)
        string(APPEND control "Depends: ${depends}\n")
    endif()
    foreach(field Suggests Multi-Arch)
        string(TOUPPER "${field}" key)
        if(CPACK_EV3_${package}_${key})
            string(APPEND control "${field}: ${CPACK_EV3_${package}_${key}}\n")
        endif()
    endforeach()
    string(APPEND control
        "Section: ${CPACK_EV3_${package}_SECTION}\n"
        "Priority: optional\n"
        "Description: ${CPACK_EV3_${package}_SUMMARY}\n${long}\n")
    file(WRITE "${root}/DEBIAN/control" "${control}")
    file(CHMOD "${root}/DEBIAN/control" "${root}/DEBIAN/md5sums"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

    set(deb "${work}/${package}_${version}_${arch}.deb")
    run(dpkg-deb --root-owner-group --build "${root}" "${deb}")
    list(APPEND CPACK_EXTERNAL_BUILT_PACKAGES "${deb}")
endforeach()
