# SPDX-License-Identifier: GPL-3.0-or-later
# Empties the tests' working folders (test-work/<test>/) before a test run,
# so that nothing a previous run wrote there (setting.ini, a site history)
# changes what a test sees. Run as: cmake -DDIR=<build>/test-work -P cleantestwork.cmake
file(GLOB leftovers LIST_DIRECTORIES true "${DIR}/*/*" "${DIR}/*/.*")
if(leftovers)
  file(REMOVE_RECURSE ${leftovers})
endif()
