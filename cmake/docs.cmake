# SPDX-License-Identifier: GPL-3.0-or-later
# Manual pages, the bash completion of bmuctl, and the tests that keep them,
# the desktop metadata and the licence headers honest.
#
#   build/man/{bmutool,bmuctl,bmusim}.1(.gz)   from docs/man/*.1.scd (scdoc)
#   build/completion/bmuctl                    from bmuctl's own command table

set(BMU_CHANGELOG ${CMAKE_SOURCE_DIR}/resources/install/debian/changelog)
set(BMU_METAINFO ${CMAKE_SOURCE_DIR}/resources/install/org.example.bmutool.bmutool.metainfo.xml)

find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  message(FATAL_ERROR "scdoc builds the manual pages: apt-get install scdoc (or run scripts/install-deps.sh)")
endif()

set(BMU_MAN_PAGES "")
foreach(page bmutool bmuctl bmusim)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1)
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/build-manpage.sh ${CMAKE_SOURCE_DIR}/docs/man/${page}.1.scd ${out}
            ${BMU_CHANGELOG}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.1.scd ${CMAKE_SOURCE_DIR}/cmake/build-manpage.sh ${BMU_CHANGELOG}
    COMMENT "Manual page ${page}(1)" VERBATIM)
  list(APPEND BMU_MAN_PAGES ${out}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${BMU_MAN_PAGES})

# The completion is written by bmuctl itself, so it follows the command table.
if(TARGET bmuctl)
  set(BMU_COMPLETION ${CMAKE_BINARY_DIR}/completion/bmuctl)
  add_custom_command(OUTPUT ${BMU_COMPLETION}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            bash ${CMAKE_SOURCE_DIR}/cmake/bmuctl-completion.sh $<TARGET_FILE:bmuctl> ${BMU_COMPLETION}
    DEPENDS bmuctl ${CMAKE_SOURCE_DIR}/cmake/bmuctl-completion.sh
    COMMENT "Bash completion of bmuctl" VERBATIM)
  add_custom_target(bmuctl-completion ALL DEPENDS ${BMU_COMPLETION})
endif()

# Shell-level checks (cheap: a few seconds together).
set(BMU_DOC_CHECKS ${CMAKE_SOURCE_DIR}/tests/packaging)
add_test(NAME manual_pages
  COMMAND bash ${BMU_DOC_CHECKS}/check-manpages.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
add_test(NAME bmuctl_completion
  COMMAND bash ${BMU_DOC_CHECKS}/check-completion.sh ${CMAKE_BINARY_DIR}/completion/bmuctl ${CMAKE_BINARY_DIR}/bmuctl)
add_test(NAME command_line_conventions
  COMMAND bash ${BMU_DOC_CHECKS}/check-command-line.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${BMU_CHANGELOG})
add_test(NAME desktop_metadata
  COMMAND bash ${BMU_DOC_CHECKS}/check-desktop-metadata.sh ${CMAKE_SOURCE_DIR}/resources/install/bmutool.desktop
          ${BMU_METAINFO} ${PROJECT_VERSION})
add_test(NAME spdx_headers COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-spdx.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(manual_pages bmuctl_completion command_line_conventions desktop_metadata spdx_headers
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
