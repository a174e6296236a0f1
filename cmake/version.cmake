# SPDX-License-Identifier: GPL-3.0-or-later
# The programs' version (--version) comes from project(): one generated
# header, bmuversion.h, read by the three main files.
configure_file(${CMAKE_SOURCE_DIR}/cmake/bmuversion.h.in ${CMAKE_BINARY_DIR}/generated/bmuversion.h @ONLY)
target_include_directories(bmucore PUBLIC ${CMAKE_BINARY_DIR}/generated)
