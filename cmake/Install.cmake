# Install layout and the Debian package.
#
# Under the prefix (/usr in the package):
#   bin/                                 ev3-module, ev3-sim, ev3-host, ev3-plugin-check
#   lib/libzuTools.so.1 (+ .so, .so.1.0.0)  the framework library
#   lib/zuTools/plugins/                 the framework's plugin root, in Qt's layout:
#     zuplugins/libEv3LegoModule.so      one folder per plugin type
#   include/zuTools/                     the framework's headers
#   lib/cmake/zuTools/                   zuToolsConfig.cmake: target zuTools::zuTools
#   lib/pkgconfig/zuTools.pc
#   lib/python3/dist-packages/zuhost/    the Python host library, for the system's Python 3
#   share/doc/ev3legomodule/             README.md and docs/ (and examples/python/)
#   share/man/man1/                      the programs' manual pages
#
# Everything finds its libraries relative to itself ($ORIGIN), so a tree
# installed under any prefix, or unpacked anywhere, runs as it lies.
# Included last from the top-level CMakeLists.txt, once every target exists.

set(EV3_PACKAGE_NAME ev3legomodule)
# Debian keeps a package's documents under its package name, not the project's.
set(CMAKE_INSTALL_DOCDIR "share/doc/${EV3_PACKAGE_NAME}" CACHE PATH "Documentation")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUTOOLS_PLUGIN_ROOT "${CMAKE_INSTALL_LIBDIR}/zuTools/plugins")
set(ZUTOOLS_PLUGIN_TYPE zuplugins)
set(EV3_PLUGIN_INSTALL_DIR "${ZUTOOLS_PLUGIN_ROOT}/${ZUTOOLS_PLUGIN_TYPE}")
set(ZUTOOLS_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zuTools")
set(ZUTOOLS_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/zuTools")

# Relative paths between install folders, for RPATHs and the plugin checker's
# default; a folder may be given relative to the prefix or absolute.
function(ev3_relative_path out from to)
    foreach(dir from to)
        if(IS_ABSOLUTE "${${dir}}")
            set(${dir}Full "${${dir}}")
        else()
            set(${dir}Full "${CMAKE_INSTALL_PREFIX}/${${dir}}")
        endif()
    endforeach()
    file(RELATIVE_PATH rel "${fromFull}" "${toFull}")
    string(REGEX REPLACE "/$" "" rel "${rel}")
    if(rel STREQUAL "")
        set(rel ".")
    endif()
    set(${out} "${rel}" PARENT_SCOPE)
endfunction()
ev3_relative_path(EV3_BIN_TO_LIB "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
ev3_relative_path(EV3_PLUGIN_TO_LIB "${EV3_PLUGIN_INSTALL_DIR}" "${CMAKE_INSTALL_LIBDIR}")
ev3_relative_path(EV3_BIN_TO_PLUGIN "${CMAKE_INSTALL_BINDIR}" "${EV3_PLUGIN_INSTALL_DIR}")
ev3_relative_path(ZUTOOLS_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig" ".")

# The plugin checker looks for the installed plugin beside itself.
target_compile_definitions(ev3-plugin-check PRIVATE
    EV3_DEFAULT_PLUGIN="${EV3_BIN_TO_PLUGIN}/$<TARGET_FILE_NAME:Ev3LegoModule>")

# --- Programs -----------------------------------------------------------------

# Qt comes from the system; the path finds our own library, for every program
# alike (ev3-sim and ev3-host link none of it today, and need none).
set(EV3_PROGRAMS ev3-module ev3-sim ev3-plugin-check)
# ev3-host comes with the host connection; a tree without it packages the rest.
foreach(program ev3-host)
    if(TARGET ${program})
        list(APPEND EV3_PROGRAMS ${program})
    endif()
endforeach()
foreach(program IN LISTS EV3_PROGRAMS)
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${EV3_BIN_TO_LIB}")
endforeach()
install(TARGETS ${EV3_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- The plugin ---------------------------------------------------------------

set_target_properties(Ev3LegoModule PROPERTIES INSTALL_RPATH "$ORIGIN/${EV3_PLUGIN_TO_LIB}")
install(TARGETS Ev3LegoModule LIBRARY DESTINATION ${EV3_PLUGIN_INSTALL_DIR})

# --- The framework library, its headers, CMake config and pkg-config file ------

# framework/ and objects/ give their include folders as source paths, which are
# right for the build tree only. Mark them so, here, so the targets' own
# CMakeLists stay as they are; the installed targets use include/zuTools.
function(ev3_build_interface_only target)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT dirs)
        return()
    endif()
    set(wrapped "")
    foreach(dir IN LISTS dirs)
        if(dir MATCHES "^\\$<")
            list(APPEND wrapped "${dir}")
        else()
            list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
ev3_build_interface_only(zuTools)
ev3_build_interface_only(zuObjects)

install(TARGETS zuTools zuObjects EXPORT zuToolsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${ZUTOOLS_INCLUDE_DIR})

# Every header of the framework and of the object templates: the public ones
# include each other by plain name, so they all go into one folder. Globbed so
# that a header added to the framework is installed without a change here.
file(GLOB ZUTOOLS_HEADERS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/framework/*.h
    ${PROJECT_SOURCE_DIR}/objects/*.h)
install(FILES ${ZUTOOLS_HEADERS} DESTINATION ${ZUTOOLS_INCLUDE_DIR})

# The Qt modules the library passes on to whoever links it.
get_target_property(zuToolsLinks zuTools INTERFACE_LINK_LIBRARIES)
set(ZUTOOLS_QT_COMPONENTS "")
set(ZUTOOLS_PC_REQUIRES "")
foreach(link IN LISTS zuToolsLinks)
    if(link MATCHES "^Qt5::(.+)$")
        list(APPEND ZUTOOLS_QT_COMPONENTS ${CMAKE_MATCH_1})
        list(APPEND ZUTOOLS_PC_REQUIRES "Qt5${CMAKE_MATCH_1}")
    endif()
endforeach()
list(JOIN ZUTOOLS_QT_COMPONENTS " " ZUTOOLS_QT_COMPONENTS)
list(JOIN ZUTOOLS_PC_REQUIRES " " ZUTOOLS_PC_REQUIRES)
get_target_property(ZUTOOLS_VERSION zuTools VERSION)

install(EXPORT zuToolsTargets NAMESPACE zuTools:: DESTINATION ${ZUTOOLS_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zuToolsConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfig.cmake
    INSTALL_DESTINATION ${ZUTOOLS_CMAKE_DIR}
    PATH_VARS ZUTOOLS_PLUGIN_ROOT)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfigVersion.cmake
    VERSION ${ZUTOOLS_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfigVersion.cmake
    DESTINATION ${ZUTOOLS_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/zuTools.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zuTools.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuTools.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Documents ----------------------------------------------------------------

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Kept as docs/ beside the README, so the README's links and images still work.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# --- Manual pages -------------------------------------------------------------

# ev3-module's page is written by hand: its arguments are Qt's, it has no
# --help. The others are made from their --help and --version by help2man,
# with a few lines of their own from man/<program>.h2m. The pages name the
# package's paths, under /usr.
set(EV3_MAN_PREFIX /usr)
set(EV3_MAN_PLUGIN "${EV3_MAN_PREFIX}/${EV3_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:Ev3LegoModule>")
set(EV3_MAN_DOCDIR "${EV3_MAN_PREFIX}/${CMAKE_INSTALL_DOCDIR}")
set(EV3_VERSION ${PROJECT_VERSION})
set(EV3_MAN_BUILD ${PROJECT_BINARY_DIR}/man)
find_program(EV3_HELP2MAN help2man)
find_program(EV3_GZIP gzip REQUIRED)
if(NOT EV3_HELP2MAN)
    message(STATUS "help2man not found: only ev3-module gets a manual page")
endif()
set(EV3_MAN_PAGES "")
foreach(program IN LISTS EV3_PROGRAMS)
    set(page ${EV3_MAN_BUILD}/${program}.1.gz)
    set(make -DPAGE=${page} -DGZIP=${EV3_GZIP}
        "-DBUILD_TREES=${PROJECT_SOURCE_DIR}\\;${PROJECT_BINARY_DIR}")
    if(program STREQUAL "ev3-module")
        set(source ${PROJECT_SOURCE_DIR}/man/${program}.1)
    elseif(EV3_HELP2MAN)
        set(source ${PROJECT_SOURCE_DIR}/man/${program}.h2m)
        list(APPEND make -DHELP2MAN=${EV3_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}>
            -DPLUGIN=${EV3_MAN_PLUGIN})
    else()
        continue()
    endif()
    # @EV3_MAN_...@ become the package's paths; the plugin's file name is
    # known only at generation time.
    configure_file(${source} ${EV3_MAN_BUILD}/in/${program}.in @ONLY)
    file(GENERATE OUTPUT ${EV3_MAN_BUILD}/in/${program} INPUT ${EV3_MAN_BUILD}/in/${program}.in)
    add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} ${make} -DSOURCE=${EV3_MAN_BUILD}/in/${program}
            -P ${PROJECT_SOURCE_DIR}/man/page.cmake
        DEPENDS ${program} ${EV3_MAN_BUILD}/in/${program} ${PROJECT_SOURCE_DIR}/man/page.cmake
        COMMENT "Manual page ${program}(1)"
        VERBATIM)
    list(APPEND EV3_MAN_PAGES ${page})
endforeach()
add_custom_target(ev3-man-pages ALL DEPENDS ${EV3_MAN_PAGES})
install(FILES ${EV3_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- The Python host library --------------------------------------------------

# For the system's Python 3 (Debian's dist-packages, whatever the libdir), so
# that python3 -c "import zuhost" works once the package is installed.
set(EV3_PYTHON_INSTALL_DIR "lib/python3/dist-packages")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zuhost DESTINATION ${EV3_PYTHON_INSTALL_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/python/examples/drive_until_close.py
    ${PROJECT_SOURCE_DIR}/python/examples/remote_buttons.py
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/python)

# --- What the package test expects --------------------------------------------

# The paths (under the prefix) that the package must hold, for scripts/package-test.
set(expected
    "${CMAKE_INSTALL_LIBDIR}/libzuTools.so"
    "${CMAKE_INSTALL_LIBDIR}/libzuTools.so.1"
    "${CMAKE_INSTALL_LIBDIR}/libzuTools.so.${ZUTOOLS_VERSION}"
    "${EV3_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:Ev3LegoModule>"
    "${ZUTOOLS_CMAKE_DIR}/zuToolsConfig.cmake"
    "${ZUTOOLS_CMAKE_DIR}/zuToolsConfigVersion.cmake"
    "${ZUTOOLS_CMAKE_DIR}/zuToolsTargets.cmake"
    "${CMAKE_INSTALL_LIBDIR}/pkgconfig/zuTools.pc"
    "${CMAKE_INSTALL_DOCDIR}/README.md"
    "${EV3_PYTHON_INSTALL_DIR}/zuhost/__init__.py"
    "${CMAKE_INSTALL_DOCDIR}/examples/python/drive_until_close.py")
foreach(program IN LISTS EV3_PROGRAMS)
    list(APPEND expected "${CMAKE_INSTALL_BINDIR}/${program}")
endforeach()
foreach(page IN LISTS EV3_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    list(APPEND expected "${CMAKE_INSTALL_MANDIR}/man1/${name}")
endforeach()
foreach(header IN LISTS ZUTOOLS_HEADERS)
    get_filename_component(name ${header} NAME)
    list(APPEND expected "${ZUTOOLS_INCLUDE_DIR}/${name}")
endforeach()
list(JOIN expected "\n" expected)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package-expected.txt CONTENT "${expected}\n")
list(JOIN EV3_PROGRAMS " " programs)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package-info.txt CONTENT
"name=${EV3_PACKAGE_NAME}
version=${PROJECT_VERSION}
prefix=/usr
bindir=${CMAKE_INSTALL_BINDIR}
libdir=${CMAKE_INSTALL_LIBDIR}
plugin=${EV3_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:Ev3LegoModule>
pluginroot=${ZUTOOLS_PLUGIN_ROOT}
pythondir=${EV3_PYTHON_INSTALL_DIR}
docdir=${CMAKE_INSTALL_DOCDIR}
programs=\"${programs}\"
")

# --- The Debian package -------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${EV3_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "EV3 module developers")
set(EV3_PACKAGE_MAINTAINER "EV3 module developers <ev3-module@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${EV3_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "LEGO Mindstorms EV3 module for the zuTools host framework")
set(CPACK_PACKAGE_DESCRIPTION
"Lets a host automation framework drive a LEGO Mindstorms EV3 brick over the
local network: it finds the brick by its UDP discovery beacon, connects and
unlocks it, and offers the brick's motors, sensors and loudspeaker to the host
as components. Contains the Qt plugin, the standalone program ev3-module, the
brick simulator ev3-sim, the host stand-in ev3-host, the plugin checker
ev3-plugin-check, the zuTools framework library with its headers, CMake
package and pkg-config file, and zuhost, a host library for Python 3.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package carries libzuTools.so.1: tell dpkg so, and run ldconfig. (CPack
# warns that the plugin has no soname; a plugin needs none.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# zuhost is for Python 3; the rest of the package runs without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")

# Depends: what dpkg-shlibdeps reads from the ELF files, which follows the Qt
# modules actually linked. Without dpkg-dev, the same list by hand.
find_program(EV3_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(EV3_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    message(STATUS "dpkg-shlibdeps not found: the package's Depends is a fixed list")
    set(qtPackages "")
    foreach(component Core Gui Network Widgets Charts)
        if(TARGET Qt5::${component})
            string(TOLOWER ${component} lower)
            if(component STREQUAL "Core")
                list(APPEND qtPackages libqt5core5a)
            elseif(component STREQUAL "Gui")
                # Debian builds Qt Gui for desktop OpenGL and for GLES.
                list(APPEND qtPackages "libqt5gui5 | libqt5gui5-gles")
            else()
                list(APPEND qtPackages libqt5${lower}5)
            endif()
        endif()
    endforeach()
    list(JOIN qtPackages ", " qtPackages)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, ${qtPackages}")
endif()

include(CPack)
