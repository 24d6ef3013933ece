# Makes one manual page, run as a build step (cmake -P):
#
#   -DPAGE=<out.1.gz>  -DSOURCE=<page or .h2m include>  -DGZIP=<gzip>
#   -DPROGRAM=<built program>  -DHELP2MAN=<help2man>   (only for a page made
#                                                       from --help)
#   -DPLUGIN=<installed plugin path>  -DBUILD_TREES=<source;build folders>
#
# A page made in the build tree must name the installed paths: the plugin
# checker's --help names its default plugin from where it runs, so that path
# is replaced, and a page that still names the source or build folder fails.

get_filename_component(dir "${PAGE}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page "${PAGE}")

if(PROGRAM)
    # The programs run here as a user runs them; a sanitizer build must not
    # fail the page on a leak report.
    set(ENV{ASAN_OPTIONS} "detect_leaks=0")
    set(ENV{QT_QPA_PLATFORM} "offscreen")
    execute_process(
        COMMAND "${HELP2MAN}" --no-info --section=1 "--include=${SOURCE}"
                "--output=${page}" "${PROGRAM}"
        RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "help2man ${PROGRAM}: ${error}")
    endif()
    file(READ "${page}" text)
    # "(default: the installed one, <path>)", the path wrapped anywhere.
    # The path is longer than a line of a narrow terminal: roff may break it
    # before any slash (\:), its hyphens are hyphens (\-), and its paragraph
    # is set ragged right (.ad l), since a line of path alone has no space
    # to stretch to the margin.
    string(REPLACE "-" "\\-" plugin "${PLUGIN}")
    string(REPLACE "/" "\\:/" plugin "${plugin}")
    # A REGEX REPLACE reads backslashes in what it puts in.
    string(REPLACE "\\" "\\\\" plugin "${plugin}")
    string(REGEX REPLACE "\n([^\n]*installed one,)[ \n]+[^)]*\\)([^\n]*)"
        "\n.ad l\n\\1 ${plugin})\\2\n.ad b" text "${text}")
else()
    file(READ "${SOURCE}" text)
endif()

foreach(tree IN LISTS BUILD_TREES)
    # Also as roff writes it, with escaped hyphens.
    string(REPLACE "-" "\\-" escaped "${tree}")
    string(FIND "${text}" "${tree}" raw)
    string(FIND "${text}" "${escaped}" roff)
    if(NOT raw EQUAL -1 OR NOT roff EQUAL -1)
        message(FATAL_ERROR "${page} names the build folder ${tree}")
    endif()
endforeach()

file(WRITE "${page}" "${text}")
# As Debian ships manual pages: gzip -9, without a name or a time stamp.
execute_process(COMMAND "${GZIP}" -9nf "${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
endif()
