# Build helpers shared by every package.

# The sanitizers of the test build. UBSan's null and alignment checks are left out: together
# they doubled the compile time of every unit (a check at each pointer access), a null access is
# still reported by ASan as a fault with its stack, and x86-64 loads tolerate misalignment.
# Its pointer-overflow check is left out too: at -O0 it guards every iterator step, and its
# records of the places it checks, each padded by ASan, made up two thirds of a program's data
# (70 MB in velk), which every start relocated and every exit's leak check scanned.
# The programs are linked as fixed-address executables for the same reason: a position-
# independent one has some two million relocations to apply at each start (about 0.1 s of CPU,
# and the suite starts thousands of processes).
if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -no-pie)
  # The test build links some 130 programs; lld links them in a quarter of the time of ld.bfd.
  find_program(VELK_LLD ld.lld)
  if(VELK_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Unity builds, on in the test build: a target's sources are compiled a few files to a unit, so
# the templates and inline code they share (GoogleTest, JSON, fmt, Asio) are instantiated and
# compiled once per unit instead of once per file; that halves the test build's CPU. Files with
# coroutine bodies cost several times more per line, so they form units of their own, smaller
# ones, and a file with Beast compiles alone: no unit grows past half a minute of CPU here. Files
# of one unit share one scope: names in their anonymous namespaces must differ (a collision is a
# compile error; see scripts/unity-check for same-named helpers that would overload instead).
option(VELK_UNITY "Compile the sources of each target a few files to a unit" ${VELK_SANITIZE})
set(VELK_UNITY_FILES 8 CACHE STRING "Most source files in one unit of a unity build")
set(VELK_UNITY_BYTES 64000 CACHE STRING "Most source bytes in one unit of a unity build")
set(VELK_UNITY_CORO_FILES 3 CACHE STRING "Most files with coroutines in one unit")
set(VELK_UNITY_CORO_BYTES 24000 CACHE STRING "Most bytes of files with coroutines in one unit")

# Precompiled headers, on in the test build: the outside headers that nearly every unit parses
# (the standard library, JSON, fmt, GoogleTest) are compiled once into one header that every
# library and one that every test loads, which took a third of a unit's CPU each time. One header
# serves all targets only when their flags match, so every unit gets the flags that some of them
# would otherwise get from their packages (-pthread, fmt's and GoogleTest's macros); GCC refuses a
# header whose flags differ (-Winvalid-pch says so) and parses the headers instead. The release
# build compiles without them, so an include missing from a file still shows there.
option(VELK_PCH "Precompile the outside headers every unit includes" ${VELK_SANITIZE})
set(VELK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <random> <set> <shared_mutex> <sstream> <stdexcept> <string> <string_view> <thread> <tuple>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
if(VELK_PCH)
  add_compile_options(-pthread)
  add_compile_definitions(FMT_SHARED GTEST_HAS_PTHREAD=1)
  file(WRITE ${PROJECT_BINARY_DIR}/pch-host.cpp "// compiles the precompiled headers\n")
  add_library(velk_pch_lib STATIC ${PROJECT_BINARY_DIR}/pch-host.cpp)
  target_precompile_headers(velk_pch_lib PRIVATE ${VELK_PCH_HEADERS})
  add_library(velk_pch_test STATIC ${PROJECT_BINARY_DIR}/pch-host.cpp)
  target_precompile_headers(velk_pch_test PRIVATE ${VELK_PCH_HEADERS} <gtest/gtest.h>
                            <gmock/gmock.h>)
endif()

# velk_pch(<target> lib|test): the target's units load that precompiled header. Not those of
# lib/: most of them use neither JSON nor fmt, and the compiler's collector then walks a header
# they do not need (they were slower with it).
function(velk_pch name kind)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(VELK_PCH AND NOT folder MATCHES "^lib/")
    target_precompile_headers(${name} REUSE_FROM velk_pch_${kind})
  endif()
endfunction()

# velk_unity(<target>): groups the target's own source files into units (see above).
function(velk_unity name)
  get_target_property(type ${name} TYPE)
  if(NOT VELK_UNITY OR type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(srcs ${name} SOURCES)
  # Two kinds of units, each filled in source order up to its limits: plain files and files with
  # coroutines. The current unit of a kind is <kind>_<n>, with its file count and bytes so far.
  set(plain_n 0)
  set(plain_files 0)
  set(plain_bytes 0)
  set(coro_n 0)
  set(coro_files 0)
  set(coro_bytes 0)
  foreach(src IN LISTS srcs)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # Generated sources do not exist yet and compile alone, as ungrouped files do.
    if(NOT src MATCHES "\\.cpp$" OR NOT EXISTS ${path})
      continue()
    endif()
    file(READ ${path} text)
    if(text MATCHES "boost/beast")
      continue()
    endif()
    set(kind plain)
    if(text MATCHES "co_await")
      set(kind coro)
    endif()
    if(kind STREQUAL "plain")
      set(max_files ${VELK_UNITY_FILES})
      set(max_bytes ${VELK_UNITY_BYTES})
    else()
      set(max_files ${VELK_UNITY_CORO_FILES})
      set(max_bytes ${VELK_UNITY_CORO_BYTES})
    endif()
    file(SIZE ${path} size)
    math(EXPR files "${${kind}_files} + 1")
    math(EXPR bytes "${${kind}_bytes} + ${size}")
    if(files GREATER max_files OR (files GREATER 1 AND bytes GREATER max_bytes))
      math(EXPR ${kind}_n "${${kind}_n} + 1")
      set(files 1)
      set(bytes ${size})
    endif()
    set(${kind}_files ${files})
    set(${kind}_bytes ${bytes})
    set_source_files_properties(${path} TARGET_DIRECTORY ${name} PROPERTIES
                                UNITY_GROUP "${name}_${kind}${${kind}_n}")
  endforeach()
endfunction()

# velk_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [PROTOS ...])
# One library per package: static, or an interface library when it has no sources. Headers are
# named from the repository root ("internal/store/store.h", "lib/multiformats/cid.h").
#
# The dependency lists are binding. A package's include path holds its own folder and the folders
# of the packages it links, directly or through their DEPS, and nothing else of the repository,
# so a header of any other package does not resolve and the compiler names it ("fatal error:
# internal/store/store.h: No such file or directory"). To use another package, list its target:
# in DEPS when one of this package's headers includes it (its users then see it too), else in
# PRIVATE_DEPS. A package lists every package it includes itself rather than lean on what its
# DEPS pass on, so that a package dropping a dependency breaks no other. Keep the graph acyclic:
# a header that a lower package needs moves down, or a forward declaration does. The targets of
# one folder (a package and its daemon feature) share the folder's headers; tests and benchmarks
# see the whole repository.
#
# PROTOS are .proto files compiled for this target alone (see velk_protobuf).
function(velk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;PROTOS" ${ARGN})
  set(scope PUBLIC)
  if(A_SOURCES OR A_PROTOS)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  velk_stage(${name} ${scope} ${folder})
  target_link_libraries(${name} ${scope} ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
  if(A_PROTOS)
    velk_protobuf(${name} ${A_PROTOS})
  endif()
  velk_unity(${name})
  if(A_SOURCES OR A_PROTOS)
    velk_pch(${name} lib)
  endif()
endfunction()

# velk_stage(<target> <scope> <folder>): puts the one folder of the target on its include path,
# as ${PROJECT_BINARY_DIR}/inc/<target>/<folder>, a link to the source folder. A folder that
# holds other packages (internal/p2p holds internal/p2p/iwtransport) is staged as a folder of
# links to its entries instead, leaving the nested packages out: their headers come only with
# their own targets. A file added to such a folder re-runs CMake, which links it.
function(velk_stage name scope folder)
  _velk_stage_folder(${PROJECT_SOURCE_DIR}/${folder} ${PROJECT_BINARY_DIR}/inc/${name}/${folder})
  target_include_directories(${name} ${scope} ${PROJECT_BINARY_DIR}/inc/${name})
endfunction()

# _velk_stage_link(<src> <dst>): dst becomes a symbolic link to src, whatever it was before.
function(_velk_stage_link src dst)
  if(IS_SYMLINK ${dst})
    file(READ_SYMLINK ${dst} old)
    if(old STREQUAL src)
      return()
    endif()
    file(REMOVE ${dst})
  elseif(IS_DIRECTORY ${dst})
    file(REMOVE_RECURSE ${dst})
  endif()
  get_filename_component(parent ${dst} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${src} ${dst} SYMBOLIC)
endfunction()

function(_velk_stage_folder src dst)
  file(GLOB_RECURSE nested RELATIVE ${src} ${src}/*/CMakeLists.txt)
  if(NOT nested)
    _velk_stage_link(${src} ${dst})
    return()
  endif()
  if(IS_SYMLINK ${dst})
    file(REMOVE ${dst})
  endif()
  file(MAKE_DIRECTORY ${dst})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${src} ${src}/*)
  file(GLOB staged LIST_DIRECTORIES true RELATIVE ${dst} ${dst}/*)
  foreach(e IN LISTS staged)
    if(NOT e IN_LIST entries OR EXISTS ${src}/${e}/CMakeLists.txt)
      file(REMOVE_RECURSE ${dst}/${e})
    endif()
  endforeach()
  foreach(e IN LISTS entries)
    if(EXISTS ${src}/${e}/CMakeLists.txt)
      continue()  # a package of its own
    endif()
    if(IS_DIRECTORY ${src}/${e})
      _velk_stage_folder(${src}/${e} ${dst}/${e})
    else()
      _velk_stage_link(${src}/${e} ${dst}/${e})
    endif()
  endforeach()
endfunction()

# velk_protobuf(<target> <proto>...): generates C++ for the protos into a folder of the target's
# own that only the target's sources see; they include the headers by bare name ("rpc.pb.h").
# Tests of the target that need the generated types add it with velk_use_protobuf.
function(velk_protobuf name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen/${name})
  file(MAKE_DIRECTORY ${out})
  target_sources(${name} PRIVATE ${ARGN})
  protobuf_generate(TARGET ${name} LANGUAGE cpp PROTOS ${ARGN} PROTOC_OUT_DIR ${out} APPEND_PATH)
  target_include_directories(${name} PRIVATE ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
  set_target_properties(${name} PROPERTIES VELK_PROTOBUF_DIR ${out})
endfunction()

# velk_use_protobuf(<target> <library>): lets a test or benchmark of library use its generated
# protobuf headers.
function(velk_use_protobuf name lib)
  if(TARGET ${name})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},VELK_PROTOBUF_DIR>)
  endif()
endfunction()

# velk_test(<target> SOURCES ... [DEPS ...] [PROCESSORS <n>] [COST <regex> <n>]...
#           [LOCK <regex> <name>]... [SECONDS <regex> <n>]...)
# A GoogleTest executable; each TEST becomes one ctest entry, discovered when ctest runs.
#
# The rest tells ctest what a test costs, so that `ctest -j` on a small machine does not start
# more daemons than its cores can run: PROCESSORS is what each test of the executable counts
# against the -j slots (about the cores it keeps busy: the daemons and js peers it starts, 1 by
# default); COST gives the tests whose names match regex a cost of their own (the first match
# wins); LOCK makes the tests that match regex share the RESOURCE_LOCK name, so that they never
# run together; SECONDS says about how long the matching tests run, so that ctest starts them
# first (it orders by the times it measured, but a fresh build folder has none, and a long test
# started last would run on alone at the end), and labels them "early": `make test` runs them
# while the rest of the build compiles. Every test's TIMEOUT of 300 s is multiplied by
# VELK_TEST_TIME_SCALE (rounded up) when ctest runs, as the tests' own deadlines are.
function(velk_test name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PROCESSORS" "SOURCES;DEPS;COST;LOCK;SECONDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELK_BIN="${PROJECT_BINARY_DIR}/cmd/velk/velk")
  velk_unity(${name})
  velk_pch(${name} test)
  # Listing the tests of an ASan binary on a loaded machine can take longer than the default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300)
  velk_test_costs(${name} "${A_PROCESSORS}" "${A_COST}" "${A_LOCK}" "${A_SECONDS}")
  if(A_SECONDS)
    # Its long tests run while the rest builds (scripts/make-test, target velk_early_tests).
    set_property(GLOBAL APPEND PROPERTY VELK_EARLY_TESTS ${name})
  endif()
endfunction()

# velk_test_costs(<target> <processors> <cost pairs> <lock pairs> <seconds pairs>): writes the
# script that ctest reads after the discovered tests of target (their names are in <target>_TESTS
# there) and that sets their PROCESSORS, RESOURCE_LOCK, COST and scaled TIMEOUT.
function(velk_test_costs name processors costs locks seconds)
  if(NOT processors)
    set(processors 1)
  endif()
  set(body "# Generated by velk_test: the ctest costs of ${name}'s tests.\n")
  string(APPEND body [=[
set(_scale 1)
if("$ENV{VELK_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  set(_scale ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3 MATCHES "[1-9]")
    math(EXPR _scale "${_scale} + 1")
  endif()
  if(_scale LESS 1)
    set(_scale 1)
  endif()
endif()
math(EXPR _timeout "300 * ${_scale}")
]=])
  string(APPEND body "foreach(_t IN LISTS ${name}_TESTS)\n  set(_p ${processors})\n")
  set(first TRUE)
  while(costs)
    list(POP_FRONT costs re n)
    if(first)
      string(APPEND body "  if(_t MATCHES [==[${re}]==])\n")
      set(first FALSE)
    else()
      string(APPEND body "  elseif(_t MATCHES [==[${re}]==])\n")
    endif()
    string(APPEND body "    set(_p ${n})\n")
  endwhile()
  if(NOT first)
    string(APPEND body "  endif()\n")
  endif()
  string(APPEND body "  set_tests_properties(\"\${_t}\" PROPERTIES PROCESSORS \${_p} TIMEOUT \${_timeout})\n")
  while(locks)
    list(POP_FRONT locks re lock)
    string(APPEND body "  if(_t MATCHES [==[${re}]==])\n"
                       "    set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK ${lock})\n"
                       "  endif()\n")
  endwhile()
  while(seconds)
    list(POP_FRONT seconds re n)
    string(APPEND body "  if(_t MATCHES [==[${re}]==])\n"
                       "    set_tests_properties(\"\${_t}\" PROPERTIES COST ${n} LABELS early)\n"
                       "  endif()\n")
  endwhile()
  string(APPEND body "endforeach()\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
  file(WRITE ${file} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# velk_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark executable, run by hand.
function(velk_bench name)
  if(NOT VELK_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# velk_link_closure(<var> <target>...): the given targets and every static library of ours they
# link, directly or through other targets (interface libraries are walked through, imported
# targets left out).
function(velk_link_closure var)
  set(found)
  set(visited)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST visited)
      continue()
    endif()
    list(APPEND visited ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      list(APPEND found ${t})
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
