# SPDX-License-Identifier: GPL-3.0-or-later
# libFuzzer targets (tests/fuzz/fuzz_*.cpp), built with -DBMU_FUZZ=ON and
# clang: cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBMU_FUZZ=ON
# then cmake --build build-fuzz --target fuzz. scripts/fuzz.sh does both and
# runs every target on its seed corpus (tests/fuzz/corpus/<target>/).
if(NOT BMU_FUZZ)
  return()
endif()
file(GLOB BMU_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
add_custom_target(fuzz)
foreach(fuzz_src ${BMU_FUZZERS})
  get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
  add_executable(${fuzz_name} EXCLUDE_FROM_ALL ${fuzz_src})
  target_link_libraries(${fuzz_name} PRIVATE bmucore)
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${fuzz_name})
endforeach()
