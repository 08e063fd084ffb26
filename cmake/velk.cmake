# Build helpers shared by every package.

if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# velk_library(<target> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE <dir>])
# One static library per package; include paths are rooted at the repository so that
# headers are named "internal/store/store.h", "lib/multiformats/cid.h".
function(velk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# velk_test(<target> SOURCES ... [DEPS ...])
# A GoogleTest executable; each TEST becomes one ctest entry, discovered when ctest runs.
function(velk_test name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_definitions(${name} PRIVATE
    VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELK_BIN="${PROJECT_BINARY_DIR}/cmd/velk/velk")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

# velk_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark executable, run by hand.
function(velk_bench name)
  if(NOT VELK_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
endfunction()
