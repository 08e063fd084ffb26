# Build helpers shared by every package.

# The sanitizers of the test build. UBSan's null and alignment checks are left out: together
# they doubled the compile time of every unit (a check at each pointer access), a null access is
# still reported by ASan as a fault with its stack, and x86-64 loads tolerate misalignment.
if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# velk_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [PROTOS ...] [STAGED])
# One library per package: static, or an interface library when it has no sources. Headers are
# named from the repository root ("internal/store/store.h", "lib/multiformats/cid.h").
#
# DEPS are the packages its headers use (passed on to its users), PRIVATE_DEPS those only its
# sources use. PROTOS are .proto files compiled for this target alone (see velk_protobuf).
#
# STAGED (the default under lib/) makes the dependency graph binding: the package's folder is
# staged as ${PROJECT_BINARY_DIR}/inc/<target>/<folder> (a link to the source folder), and only
# that staging folder is on the target's include path, so a header of another package resolves
# only for targets that link that package, directly or through a DEPS chain. Unstaged targets
# still see the whole repository.
function(velk_library name)
  cmake_parse_arguments(A "STAGED" "" "SOURCES;DEPS;PRIVATE_DEPS;PROTOS" ${ARGN})
  set(scope PUBLIC)
  if(A_SOURCES OR A_PROTOS)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_STAGED OR folder MATCHES "^lib/")
    velk_stage(${name} ${scope} ${folder})
  else()
    target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} ${scope} ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
  if(A_PROTOS)
    velk_protobuf(${name} ${A_PROTOS})
  endif()
endfunction()

# velk_stage(<target> <scope> <folder>): puts the one folder of the target on its include path
# through a staging folder of its own.
function(velk_stage name scope folder)
  set(stage ${PROJECT_BINARY_DIR}/inc/${name})
  get_filename_component(parent ${stage}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${stage}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${name} ${scope} ${stage})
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
#           [LOCK <regex> <name>]...)
# A GoogleTest executable; each TEST becomes one ctest entry, discovered when ctest runs.
#
# The rest tells ctest what a test costs, so that `ctest -j` on a small machine does not start
# more daemons than its cores can run: PROCESSORS is what each test of the executable counts
# against the -j slots (about the cores it keeps busy: the daemons and js peers it starts, 1 by
# default); COST gives the tests whose names match regex a cost of their own (the first match
# wins); LOCK makes the tests that match regex share the RESOURCE_LOCK name, so that they never
# run together. Every test's TIMEOUT of 300 s is multiplied by VELK_TEST_TIME_SCALE (rounded up)
# when ctest runs, as the tests' own deadlines are.
function(velk_test name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PROCESSORS" "SOURCES;DEPS;COST;LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELK_BIN="${PROJECT_BINARY_DIR}/cmd/velk/velk")
  # Listing the tests of an ASan binary on a loaded machine can take longer than the default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300)
  velk_test_costs(${name} "${A_PROCESSORS}" "${A_COST}" "${A_LOCK}")
endfunction()

# velk_test_costs(<target> <processors> <cost pairs> <lock pairs>): writes the script that ctest
# reads after the discovered tests of target (their names are in <target>_TESTS there) and that
# sets their PROCESSORS, RESOURCE_LOCK and scaled TIMEOUT.
function(velk_test_costs name processors costs locks)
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
