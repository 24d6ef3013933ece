# Install layout and the Debian packages.
#
# Under the prefix (/usr in the packages), <libdir> being lib/<multiarch>
# (lib/x86_64-linux-gnu) where the compiler names one, lib elsewhere:
#   bin/                                 ev3-module, ev3-sim, ev3-host, ev3-plugin-check
#   <libdir>/libzuTools.so.1 (+ .so, .so.1.0.0)  the framework library
#   <libdir>/zuTools/plugins/            the framework's plugin root, in Qt's layout:
#     zuplugins/libEv3LegoModule.so      one folder per plugin type
#   include/zuTools/                     the framework's headers
#   <libdir>/cmake/zuTools/              zuToolsConfig.cmake: target zuTools::zuTools
#   <libdir>/pkgconfig/zuTools.pc
#   lib/python3/dist-packages/zuhost/    the Python host library, for the system's Python 3
#   share/ev3legomodule/                 its wheel, for any other Python
#   share/doc/ev3legomodule/             README.md and docs/ (and examples/python/, examples/worlds/)
#   share/man/man1/                      the programs' manual pages
#
# Everything finds its libraries relative to itself ($ORIGIN), so a tree
# installed under any prefix, or unpacked anywhere, runs as it lies.
# Included last from the top-level CMakeLists.txt, once every target exists.
#
# Each install rule names its component, and each component is one Debian
# package (`cpack` in the build tree builds all three, see the end):
#   libzutools1      the framework library (its soname's package)
#   libzutools-dev   headers, the .so link, the CMake and pkg-config files
#   ev3legomodule    the programs, the plugin, zuhost, documents, manual pages

set(EV3_PACKAGE_NAME ev3legomodule)
get_target_property(ZUTOOLS_SOVERSION zuTools SOVERSION)
set(EV3_PACKAGE_LIBRARY libzutools${ZUTOOLS_SOVERSION})
set(EV3_PACKAGE_DEV libzutools-dev)
set(EV3_PACKAGE_PROGRAMS ${EV3_PACKAGE_NAME})
# Debian keeps a package's documents under its package name, not the project's.
set(CMAKE_INSTALL_DOCDIR "share/doc/${EV3_PACKAGE_NAME}" CACHE PATH "Documentation")
# Debian's multiarch folder for the libraries. GNUInstallDirs picks it only
# for the prefix /usr, which a build tree is not configured with (CPack
# installs there); a tree configured before this chose plain "lib" and moves
# once. A libdir given on the command line is kept.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT EV3_LIBDIR_CHOSEN)
    if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR
        (DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX} AND "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib"))
        set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
            "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})" FORCE)
    endif()
    set(EV3_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR has had its multiarch default")
endif()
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
install(TARGETS ${EV3_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${EV3_PACKAGE_PROGRAMS})

# --- The plugin ---------------------------------------------------------------

set_target_properties(Ev3LegoModule PROPERTIES INSTALL_RPATH "$ORIGIN/${EV3_PLUGIN_TO_LIB}")
install(TARGETS Ev3LegoModule LIBRARY DESTINATION ${EV3_PLUGIN_INSTALL_DIR} COMPONENT ${EV3_PACKAGE_PROGRAMS})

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

# The versioned library and its soname link for running, the plain .so link
# for linking only.
install(TARGETS zuTools zuObjects EXPORT zuToolsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT ${EV3_PACKAGE_LIBRARY} NAMELINK_COMPONENT ${EV3_PACKAGE_DEV}
    INCLUDES DESTINATION ${ZUTOOLS_INCLUDE_DIR})

# Every header of the framework and of the object templates: the public ones
# include each other by plain name, so they all go into one folder. Globbed so
# that a header added to the framework is installed without a change here.
file(GLOB ZUTOOLS_HEADERS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/framework/*.h
    ${PROJECT_SOURCE_DIR}/objects/*.h)
install(FILES ${ZUTOOLS_HEADERS} DESTINATION ${ZUTOOLS_INCLUDE_DIR} COMPONENT ${EV3_PACKAGE_DEV})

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

install(EXPORT zuToolsTargets NAMESPACE zuTools:: DESTINATION ${ZUTOOLS_CMAKE_DIR}
    COMPONENT ${EV3_PACKAGE_DEV})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zuToolsConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfig.cmake
    INSTALL_DESTINATION ${ZUTOOLS_CMAKE_DIR}
    PATH_VARS ZUTOOLS_PLUGIN_ROOT)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfigVersion.cmake
    VERSION ${ZUTOOLS_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/zuToolsConfigVersion.cmake
    DESTINATION ${ZUTOOLS_CMAKE_DIR} COMPONENT ${EV3_PACKAGE_DEV})

configure_file(${CMAKE_CURRENT_LIST_DIR}/zuTools.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zuTools.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuTools.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${EV3_PACKAGE_DEV})

# --- Documents ----------------------------------------------------------------

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT ${EV3_PACKAGE_PROGRAMS})
# Kept as docs/ beside the README, so the README's links and images still work.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    COMPONENT ${EV3_PACKAGE_PROGRAMS})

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
install(FILES ${EV3_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${EV3_PACKAGE_PROGRAMS})

# --- The Python host library --------------------------------------------------

# For the system's Python 3 (Debian's dist-packages, whatever the libdir), so
# that python3 -c "import zuhost" works once the package is installed.
set(EV3_PYTHON_INSTALL_DIR "lib/python3/dist-packages")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zuhost DESTINATION ${EV3_PYTHON_INSTALL_DIR}
    COMPONENT ${EV3_PACKAGE_PROGRAMS} FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
    PATTERN "__pycache__" EXCLUDE)
# The wheel, for a Python of the user's own (a venv, pyenv, conda):
# pip install /usr/share/ev3legomodule/zuhost-<version>-py3-none-any.whl
set(EV3_WHEEL_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/ev3legomodule")
if(EV3_ZUHOST_WHEEL)
    install(FILES ${EV3_ZUHOST_WHEEL} DESTINATION ${EV3_WHEEL_INSTALL_DIR}
        COMPONENT ${EV3_PACKAGE_PROGRAMS})
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/python/examples/drive_until_close.py
    ${PROJECT_SOURCE_DIR}/python/examples/remote_buttons.py
    ${PROJECT_SOURCE_DIR}/python/examples/stop_at_wall.py
    ${PROJECT_SOURCE_DIR}/python/examples/line_follower.py
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/python COMPONENT ${EV3_PACKAGE_PROGRAMS})
# The simulator's built-in worlds as files, to copy and change.
install(FILES ${PROJECT_SOURCE_DIR}/sim/worlds/arena.world ${PROJECT_SOURCE_DIR}/sim/worlds/track.world
    ${PROJECT_SOURCE_DIR}/sim/worlds/maze.world
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/worlds COMPONENT ${EV3_PACKAGE_PROGRAMS})

# --- What the package test expects --------------------------------------------

# The paths (under the prefix) that each package must hold, one "<package>
# <path>" a line, for scripts/package-test.
set(expected
    "${EV3_PACKAGE_LIBRARY} ${CMAKE_INSTALL_LIBDIR}/libzuTools.so.${ZUTOOLS_SOVERSION}"
    "${EV3_PACKAGE_LIBRARY} ${CMAKE_INSTALL_LIBDIR}/libzuTools.so.${ZUTOOLS_VERSION}"
    "${EV3_PACKAGE_DEV} ${CMAKE_INSTALL_LIBDIR}/libzuTools.so"
    "${EV3_PACKAGE_DEV} ${ZUTOOLS_CMAKE_DIR}/zuToolsConfig.cmake"
    "${EV3_PACKAGE_DEV} ${ZUTOOLS_CMAKE_DIR}/zuToolsConfigVersion.cmake"
    "${EV3_PACKAGE_DEV} ${ZUTOOLS_CMAKE_DIR}/zuToolsTargets.cmake"
    "${EV3_PACKAGE_DEV} ${CMAKE_INSTALL_LIBDIR}/pkgconfig/zuTools.pc"
    "${EV3_PACKAGE_PROGRAMS} ${EV3_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:Ev3LegoModule>"
    "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_DOCDIR}/README.md"
    "${EV3_PACKAGE_PROGRAMS} ${EV3_PYTHON_INSTALL_DIR}/zuhost/__init__.py"
    "${EV3_PACKAGE_PROGRAMS} ${EV3_PYTHON_INSTALL_DIR}/zuhost/py.typed"
    "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_DOCDIR}/examples/python/drive_until_close.py"
    "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_DOCDIR}/examples/python/stop_at_wall.py"
    "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_DOCDIR}/examples/worlds/arena.world")
if(EV3_ZUHOST_WHEEL)
    get_filename_component(name ${EV3_ZUHOST_WHEEL} NAME)
    list(APPEND expected "${EV3_PACKAGE_PROGRAMS} ${EV3_WHEEL_INSTALL_DIR}/${name}")
endif()
foreach(program IN LISTS EV3_PROGRAMS)
    list(APPEND expected "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_BINDIR}/${program}")
endforeach()
foreach(page IN LISTS EV3_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    list(APPEND expected "${EV3_PACKAGE_PROGRAMS} ${CMAKE_INSTALL_MANDIR}/man1/${name}")
endforeach()
foreach(header IN LISTS ZUTOOLS_HEADERS)
    get_filename_component(name ${header} NAME)
    list(APPEND expected "${EV3_PACKAGE_DEV} ${ZUTOOLS_INCLUDE_DIR}/${name}")
endforeach()
list(JOIN expected "\n" expected)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package-expected.txt CONTENT "${expected}\n")

# --- The Debian packages ------------------------------------------------------

# The packages' version: the project's, and the revision of its packaging.
set(EV3_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages (the part after the hyphen)")
set(EV3_PACKAGE_VERSION "${PROJECT_VERSION}-${EV3_PACKAGE_REVISION}")
set(EV3_PACKAGE_MAINTAINER "EV3 module developers <ev3legomodule@users.noreply.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
# A tree configured before the project had an address of its own still
# holds the placeholder.
if(EV3_PACKAGE_MAINTAINER STREQUAL "EV3 module developers <ev3-module@example.org>")
    set_property(CACHE EV3_PACKAGE_MAINTAINER PROPERTY VALUE
        "EV3 module developers <ev3legomodule@users.noreply.invalid>")
endif()
find_program(EV3_DPKG dpkg)
if(EV3_DPKG)
    execute_process(COMMAND ${EV3_DPKG} --print-architecture
        OUTPUT_VARIABLE EV3_PACKAGE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

list(JOIN EV3_PROGRAMS " " programs)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package-info.txt CONTENT
"name=${EV3_PACKAGE_NAME}
library=${EV3_PACKAGE_LIBRARY}
dev=${EV3_PACKAGE_DEV}
version=${PROJECT_VERSION}
debversion=${EV3_PACKAGE_VERSION}
arch=${EV3_PACKAGE_ARCH}
prefix=/usr
bindir=${CMAKE_INSTALL_BINDIR}
libdir=${CMAKE_INSTALL_LIBDIR}
plugin=${EV3_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:Ev3LegoModule>
pluginroot=${ZUTOOLS_PLUGIN_ROOT}
pythondir=${EV3_PYTHON_INSTALL_DIR}
docdir=${CMAKE_INSTALL_DOCDIR}
programs=\"${programs}\"
")

# CPack installs each component under /usr in a staging folder, and
# packaging/debian/packages.cmake makes a Debian package of each with
# dpkg-deb: CPack's own DEB generator would add maintainer scripts calling
# ldconfig where the trigger does it, and keep the .comment sections.
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/debian/packages.cmake)
set(CPACK_PACKAGE_NAME ${EV3_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "EV3 module developers")
set(CPACK_PACKAGE_CONTACT "${EV3_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${EV3_PACKAGE_LIBRARY} ${EV3_PACKAGE_DEV} ${EV3_PACKAGE_PROGRAMS})
set(CPACK_COMPONENTS_GROUPING IGNORE)

# What packages.cmake reads. Depends lists what dpkg-shlibdeps cannot see:
# it adds what the ELF files link.
set(CPACK_EV3_PACKAGES ${CPACK_COMPONENTS_ALL})
set(CPACK_EV3_SOURCE ${EV3_PACKAGE_NAME})
set(CPACK_EV3_VERSION ${EV3_PACKAGE_VERSION})
set(CPACK_EV3_ARCH ${EV3_PACKAGE_ARCH})
set(CPACK_EV3_MAINTAINER "${EV3_PACKAGE_MAINTAINER}")
set(CPACK_EV3_STRIP "${CMAKE_STRIP}")

set(lib ${EV3_PACKAGE_LIBRARY})
set(CPACK_EV3_${lib}_SECTION libs)
set(CPACK_EV3_${lib}_MULTI-ARCH same)
# What is linked against this release needs at least this release (dh's
# default); a later one of the same soname keeps its ABI.
set(CPACK_EV3_${lib}_SHLIBS "libzuTools ${ZUTOOLS_SOVERSION} ${lib} (>= ${PROJECT_VERSION})")
set(CPACK_EV3_${lib}_SUMMARY "zuTools host framework library for device modules")
set(CPACK_EV3_${lib}_DESCRIPTION
"zuTools is the framework a host automation program loads its device modules
with: the module and component base classes, typed objects, the host
protocol and the module window with its live plots, for Qt 5.

This package contains the shared library.")

set(dev ${EV3_PACKAGE_DEV})
set(CPACK_EV3_${dev}_SECTION libdevel)
# The headers pass Qt Core, Network and Widgets on (Qt Charts stays inside
# the library: its headers only name its classes).
set(CPACK_EV3_${dev}_DEPENDS "${lib} (= ${EV3_PACKAGE_VERSION})" qtbase5-dev)
set(CPACK_EV3_${dev}_SUMMARY "zuTools host framework library for device modules (development files)")
set(CPACK_EV3_${dev}_DESCRIPTION
"zuTools is the framework a host automation program loads its device modules
with: the module and component base classes, typed objects, the host
protocol and the module window with its live plots, for Qt 5.

This package contains the headers, the CMake package (find_package(zuTools)
gives the target zuTools::zuTools) and the pkg-config file zuTools.pc.")

set(programs ${EV3_PACKAGE_PROGRAMS})
set(CPACK_EV3_${programs}_SECTION electronics)
# zuhost is for Python 3; the rest of the package runs without it.
set(CPACK_EV3_${programs}_SUGGESTS python3)
set(CPACK_EV3_${programs}_SUMMARY "LEGO Mindstorms EV3 module for the zuTools host framework")
set(CPACK_EV3_${programs}_DESCRIPTION
"Lets a host automation framework drive a LEGO Mindstorms EV3 brick over the
local network: it finds the brick by its UDP discovery beacon, connects and
unlocks it, and offers the brick's motors, sensors and loudspeaker to the host
as components.

Contains the Qt plugin, the standalone program ev3-module, the brick
simulator ev3-sim, the host stand-in ev3-host, the plugin checker
ev3-plugin-check, their manual pages, and zuhost, a host library for
Python 3.")

include(CPack)
