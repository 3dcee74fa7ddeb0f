# Shared build helpers: every module is a static library named korvidane_<name>,
# and its tests are GoogleTest programs registered with CTest under labels.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# The test programs alone need GoogleTest. KV_TESTS=AUTO builds them when it is
# installed, so a machine set up only to build and run the host (`make run`)
# configures without it; `make test` passes ON, which requires it.
set(KV_TESTS AUTO CACHE STRING "Define the test programs: ON, OFF, or AUTO (when GoogleTest is installed)")
if(KV_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  set(KV_WITH_TESTS ${GTest_FOUND})
elseif(KV_TESTS)
  find_package(GTest REQUIRED)
  set(KV_WITH_TESTS ON)
else()
  set(KV_WITH_TESTS OFF)
endif()
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 IMPORTED_TARGET re2)
pkg_check_modules(LIBSSH2 IMPORTED_TARGET libssh2)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)

# Asio and Beast are compiled once (korvidane_asio, korvidane_beast) instead of in
# every translation unit that includes them.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# -Wsubobject-linkage only fires because batched sources are included into one file:
# coroutine frames of a source-private type are private to that batch all the same.
set(KV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_WARNINGS -Wno-subobject-linkage)
endif()

# kv_library(<name> SOURCES ... [DEPS ...])
#   Defines korvidane_<name>; includes are written from the repository root.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvidane_${name} STATIC ${KV_SOURCES})
  target_include_directories(korvidane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(korvidane_${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(korvidane_${name} PUBLIC ${KV_DEPS})
  kv_use_precompiled(korvidane_${name} korvidane_pch)
endfunction()

# kv_test(<name> SOURCES ... [DEPS ...] LABELS ... [TIMEOUT s] [SERIAL])
#   A GoogleTest program <name>_tests, registered as one CTest test with the labels.
#   Nothing without GoogleTest (KV_WITH_TESTS): whatever refers to <name>_tests asks
#   `if(TARGET <name>_tests)` first.
# The code under test is the libraries' own -O2 object code; the test bodies
# only drive it and are compiled with less optimisation, which is quicker.
set(KV_TEST_OPTIMIZATION -O1 CACHE STRING "Optimisation flag of the test programs' own sources")

# Precompiled headers, built once per build folder by two anchor targets — one
# with the libraries' flags, one with the test programs' (GoogleTest's
# definitions) — and reused by every library, registration, test and replay
# program. GCC only; GCC skips a precompiled header whose definitions do not
# match a source's and reads the headers themselves (-Winvalid-pch tells).
option(KV_PRECOMPILED_HEADERS "Reuse one precompiled header per kind of target" ON)
set(KV_PCH OFF)
if(KV_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KV_PCH ON)
  # Some targets get -pthread from their dependencies (it defines _REENTRANT);
  # every target compiles with it, so that one header fits them all.
  add_compile_options(-pthread)
  set(_kv_pch_deps Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  add_library(korvidane_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
  target_compile_options(korvidane_pch PRIVATE ${KV_WARNINGS})
  target_link_libraries(korvidane_pch PRIVATE ${_kv_pch_deps})
  target_precompile_headers(korvidane_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled.hpp)
  if(KV_WITH_TESTS)
    add_library(korvidane_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
    target_compile_options(korvidane_pch_tests PRIVATE ${KV_WARNINGS} ${KV_TEST_OPTIMIZATION})
    target_link_libraries(korvidane_pch_tests PRIVATE ${_kv_pch_deps} GTest::gtest)
    target_precompile_headers(korvidane_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled_tests.hpp)
  endif()
endif()

# kv_use_precompiled(<target> <anchor>): <target> reuses the anchor's header.
# The header brings Asio's error categories, which are defined once in
# korvidane_asio, into every object: the target links it.
function(kv_use_precompiled target anchor)
  if(KV_PCH AND NOT target STREQUAL "korvidane_asio")
    target_precompile_headers(${target} REUSE_FROM ${anchor})
    target_link_libraries(${target} PUBLIC korvidane_asio)
  endif()
endfunction()

function(kv_test name)
  if(NOT KV_WITH_TESTS)
    return()
  endif()
  cmake_parse_arguments(KV "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_tests ${KV_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name}_tests PRIVATE ${KV_WARNINGS} ${KV_TEST_OPTIMIZATION})
  target_link_libraries(${name}_tests PRIVATE ${KV_DEPS} korvidane_test_support korvidane_test_peer_support korvidane_test_main GTest::gmock)
  kv_use_precompiled(${name}_tests korvidane_pch_tests)
  add_test(NAME ${name} COMMAND ${name}_tests)
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${KV_LABELS}" TIMEOUT ${KV_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(KV_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# kv_peer_test(<name> COMMAND ... LABELS ... [TIMEOUT s] [RESOURCE_LOCK ...] [REQUIRES <what is missing> ...])
#   A peer test run as a script (Python, mostly): exit 77 is a skip (a missing
#   peer under PEERS=optional, see tests/support/peers.py). Each REQUIRES is a
#   sentence naming what the build did not find and how to get it; with one, the
#   test is still registered, and fails (or skips) when run, saying so.
function(kv_peer_test name)
  cmake_parse_arguments(KV "" "TIMEOUT" "COMMAND;LABELS;REQUIRES;RESOURCE_LOCK" ${ARGN})
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 180)
  endif()
  if(KV_REQUIRES)
    add_test(NAME ${name} COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/support/peers.py ${KV_REQUIRES})
  else()
    add_test(NAME ${name} COMMAND ${KV_COMMAND})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${KV_LABELS}" TIMEOUT ${KV_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(KV_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${KV_RESOURCE_LOCK}")
  endif()
endfunction()

# kv_bench(<name> SOURCES ... [DEPS ...]) — a Google Benchmark program, built but not run by CTest.
function(kv_bench name)
  cmake_parse_arguments(KV "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name}_bench ${KV_SOURCES})
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_bench PRIVATE ${KV_DEPS} benchmark::benchmark)
endfunction()

# kv_register(<name> RANK <n> FUNCTION <namespace::function> SOURCES ... [DEPS ...])
#   Declares how the module <name> joins the host: FUNCTION (defined in SOURCES,
#   taking a korvidane::host::ModuleRegistrar&, plugin/modules.hpp) adds its
#   transports, drivers, loaders and command bodies. RANK is the module's row in the list it adds to
#   (the transport list or the driver list, 1 first). The host generates
#   register_linked_modules, which calls every declared function in rank order,
#   and links every registration for certain (korvidane_host_modules).
#   TESTS_ONLY: a module for the tests alone. Nothing is defined without the test
#   programs (KV_WITH_TESTS); with them, korvidane_<name>_registration is built for
#   the tests that link it, and the module stays out of register_linked_modules,
#   so no program links it unless it asks for it.
function(kv_register name)
  cmake_parse_arguments(KV "TESTS_ONLY" "RANK;FUNCTION" "SOURCES;DEPS" ${ARGN})
  if(NOT DEFINED KV_RANK OR NOT KV_FUNCTION)
    message(FATAL_ERROR "kv_register(${name}) needs RANK and FUNCTION")
  endif()
  if(KV_TESTS_ONLY AND NOT KV_WITH_TESTS)
    return()
  endif()
  add_library(korvidane_${name}_registration OBJECT ${KV_SOURCES})
  target_include_directories(korvidane_${name}_registration PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(korvidane_${name}_registration PRIVATE ${KV_WARNINGS})
  target_link_libraries(korvidane_${name}_registration PUBLIC korvidane_plugin ${KV_DEPS})
  kv_use_precompiled(korvidane_${name}_registration korvidane_pch)
  if(NOT KV_TESTS_ONLY)
    set_property(GLOBAL APPEND PROPERTY KV_REGISTERED_MODULES "${KV_RANK}|${name}|${KV_FUNCTION}")
  endif()
endfunction()

# kv_fuzz(<name> [DEPS ...])
#   A fuzz target whose entry point, LLVMFuzzerTestOneInput, is defined in
#   fuzz/<name>.cpp beside the calling CMakeLists.txt. Its kept inputs live in
#   fuzz/<name>/corpus (seeds, minimised) and fuzz/<name>/repro (every input that
#   once failed); fuzz/<name>.dict, if present, is its dictionary.
#   Ordinary build: fuzz_<name>_replay feeds every kept input to the entry point,
#   registered as the CTest test fuzz_<name> with the label "fuzz".
#   KV_FUZZ build (clang, see scripts/fuzz): fuzz_<name> is the libFuzzer program.
option(KV_FUZZ "Build the libFuzzer programs instead of the replay tests (clang only)" OFF)
if(KV_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

function(kv_fuzz name)
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
  set_property(GLOBAL APPEND PROPERTY KV_FUZZ_SOURCES ${source})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  if(NOT EXISTS ${dir}/corpus)
    message(FATAL_ERROR "kv_fuzz(${name}): no kept corpus in ${dir}/corpus")
  endif()
  if(KV_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_${name} PRIVATE ${KV_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
    set(dict "")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
      set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
    endif()
    set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS "${name}|$<TARGET_FILE:fuzz_${name}>|${dir}|${dict}")
  else()
    add_executable(fuzz_${name}_replay ${source})
    target_include_directories(fuzz_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(fuzz_${name}_replay PRIVATE ${KV_WARNINGS} ${KV_TEST_OPTIMIZATION})
    target_link_libraries(fuzz_${name}_replay PRIVATE ${KV_DEPS} korvidane_fuzz_replay)
    kv_use_precompiled(fuzz_${name}_replay korvidane_pch)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name}_replay ${dir}/corpus ${dir}/repro)
    set_tests_properties(fuzz_${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  endif()
endfunction()

# Called once the modules are added: every fuzz/<name>.cpp of a module must be
# registered with kv_fuzz, so that its kept inputs replay with the tests and it
# is fuzzed with the others; then the list of fuzz programs that scripts/fuzz runs.
function(kv_write_fuzz_list)
  set(sources "")
  foreach(dir ${KV_MODULE_DIRS})
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/fuzz/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  get_property(registered GLOBAL PROPERTY KV_FUZZ_SOURCES)
  set(missing "")
  foreach(source ${sources})
    if(NOT "${PROJECT_SOURCE_DIR}/${source}" IN_LIST registered)
      list(APPEND missing ${source})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "fuzz targets not registered with kv_fuzz (their inputs would never replay):\n  ${text}")
  endif()
  if(NOT KV_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KV_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
endfunction()
