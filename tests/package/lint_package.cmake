# lintian on the package built by unpack_package.cmake; fails on any error, prints every tag.
file(GLOB debs ${OUT}/deb/*.deb)
if(NOT debs)
    message(FATAL_ERROR "no .deb in ${OUT}/deb")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error --display-level ">=pedantic" --info ${debs}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian reported errors (${rc})")
endif()
