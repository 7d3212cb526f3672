# Build conventions shared by every component under src/.
#
# A component is one folder with a CMakeLists.txt that calls quorvane_component().
# Its sources are the *.cpp files of the folder and of its linux/ folder; its tests
# are the *_test.cpp files there, built into one GoogleTest program per component
# and registered with the project's single CTest suite.

set(QUORVANE_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# Through ccache, with these sloppiness settings, set on the launcher so that a
# bare ninja in the build folder has them too. No base directory: ccache would
# hand the compiler relative source paths, and the log lines' source names,
# which -fmacro-prefix-map cuts from absolute ones, would start with "../src/".
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

# lld links the suite's large test programs several times faster than the
# default linker; without it the default one serves.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUORVANE_HAVE_LLD)
if(QUORVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Test programs are compiled for their build time: they run little code of
# their own (the code they test keeps the build type's optimisation and full
# debug information), and at -O2 -g they took half of the plain build. Line
# tables still place a failure's stack trace. A Debug build (the sanitized
# ones) keeps its own flags.
set(QUORVANE_TEST_CODE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>" "$<$<CONFIG:Release,MinSizeRel>:-O1>")

add_library(quorvane_flags INTERFACE)
target_compile_options(quorvane_flags INTERFACE
  -Wall -Wextra
  # Exact geometric predicates and the filters depend on every rounding step:
  # no fused multiply-add contraction anywhere.
  -ffp-contract=off
  # Log lines name their source relative to src/.
  -fmacro-prefix-map=${QUORVANE_SRC_ROOT}/=)
if(QUORVANE_WERROR)
  target_compile_options(quorvane_flags INTERFACE -Werror)
endif()
# gcc 12 at -O3 inlines libstdc++'s string code far enough to report overlaps
# of memcpy that no path can reach (-Wrestrict); gcc 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorvane_flags INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
target_include_directories(quorvane_flags INTERFACE ${QUORVANE_SRC_ROOT} ${CMAKE_BINARY_DIR}/generated)

if(QUORVANE_SANITIZE)
  # The sanitizers' instrumentation makes gcc's flow analysis report false
  # maybe-uninitialized warnings inside the standard library (std::regex).
  add_compile_options(-fsanitize=${QUORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=${QUORVANE_SANITIZE})
  # What the code may test for, the same with either compiler (clang 14 has no
  # __SANITIZE_ADDRESS__).
  if(QUORVANE_SANITIZE MATCHES "address")
    add_compile_definitions(QUORVANE_SANITIZE_ADDRESS)
  endif()
  if(QUORVANE_SANITIZE MATCHES "thread")
    add_compile_definitions(QUORVANE_SANITIZE_THREAD)
  endif()
  # With clang, UndefinedBehaviorSanitizer leaves Eigen's own templates alone:
  # checking them more than doubles the cost of building every tracking file,
  # while our code's calls into them stay checked and Eigen's assertions stay on.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QUORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/cmake/sanitizer_ignore.txt)
  endif()
endif()

# With QUORVANE_FUZZ the components' libraries carry libFuzzer's coverage
# instrumentation, so that the fuzz targets see the library code they drive;
# only the targets themselves link the fuzzing engine.
option(QUORVANE_FUZZ "Build *_fuzz.cpp targets with libFuzzer (clang only)" OFF)
if(QUORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  # On the components' own code only: the tests, the application's programs and
  # the benchmarks are nothing a fuzz target runs, and would only cost time.
  set(QUORVANE_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

# quorvane_component(NAME target [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...] [SHARED] [WINDOW_TESTS])
# WINDOW_TESTS: the tests run Qt windows in their own process. Under
# AddressSanitizer they go without the leak check: the D-Bus library Qt loads
# keeps buffers for the life of the process, and the fast unwinder cannot
# follow their allocations far enough for a suppression to match.
function(quorvane_component)
  cmake_parse_arguments(Q "SHARED;WINDOW_TESTS" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  foreach(ex IN LISTS Q_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    if(Q_SHARED)
      add_library(${Q_NAME} SHARED ${srcs})
    else()
      add_library(${Q_NAME} STATIC ${srcs})
    endif()
    target_link_libraries(${Q_NAME} PUBLIC quorvane_flags ${Q_DEPS})
    target_compile_options(${Q_NAME} PRIVATE ${QUORVANE_FUZZ_COVERAGE})
    # A sanitizer's cost comes on top of unoptimised code, and unoptimised Eigen
    # in the tracker and the simulated wands then leaves the service far behind
    # the glasses' real time: in a sanitized build the components that use
    # Eigen are optimised with -O1. The rest build faster unoptimised.
    if(QUORVANE_SANITIZE AND "Eigen3::Eigen" IN_LIST Q_DEPS)
      target_compile_options(${Q_NAME} PRIVATE -O1)
    endif()
  else()
    add_library(${Q_NAME} INTERFACE)
    target_link_libraries(${Q_NAME} INTERFACE quorvane_flags ${Q_DEPS})
  endif()
  # Without the suite (QUORVANE_TESTS off) a component has no _test target:
  # lines that refine it go under if(TARGET <name>_test).
  if(tests AND QUORVANE_TESTS)
    add_executable(${Q_NAME}_test ${tests})
    target_link_libraries(${Q_NAME}_test PRIVATE ${Q_NAME} ${Q_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_options(${Q_NAME}_test PRIVATE ${QUORVANE_TEST_CODE_OPTIONS})
    # A component's test files are compiled a few at a time as one unit: they
    # share most of what they include and instantiate (GoogleTest, fmt, Eigen,
    # Qt), which one unit compiles once. So names at file scope, in anonymous
    # namespaces too, must differ between the test files of one component.
    set_target_properties(${Q_NAME}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    set(props)
    if(Q_TEST_LABELS)
      list(APPEND props LABELS "${Q_TEST_LABELS}")
      foreach(label IN LISTS Q_TEST_LABELS)
        set_property(GLOBAL APPEND PROPERTY QUORVANE_${label}_TESTS ${Q_NAME}_test)
      endforeach()
    endif()
    if(Q_WINDOW_TESTS AND QUORVANE_SANITIZE MATCHES "address")
      list(APPEND props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
    endif()
    if(props)
      list(PREPEND props PROPERTIES)
    endif()
    gtest_discover_tests(${Q_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
  endif()
  quorvane_fuzz_targets(${Q_NAME})
endfunction()

# Each *_fuzz.cpp defines LLVMFuzzerTestOneInput and utils::fuzzSeeds(); its
# corpus (seeds and regression cases) is kept in fuzz_corpus/<name>/ beside it.
# With QUORVANE_FUZZ it becomes a libFuzzer program (scripts/fuzz runs them);
# otherwise it is linked with a bounded stand-alone driver and runs over its
# corpus and then random inputs as part of the suite.
function(quorvane_fuzz_targets component)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(base ${f} NAME_WE)
    set(target ${component}_${base})
    if(QUORVANE_FUZZ)
      add_executable(${target} ${f})
      target_compile_options(${target} PRIVATE ${QUORVANE_FUZZ_COVERAGE})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      set_property(GLOBAL APPEND PROPERTY QUORVANE_FUZZ_TARGETS ${target})
      if(QUORVANE_TESTS)
        # In the suite the engine only runs the corpus in the tree, its
        # regression cases and seeds: the fuzzing itself is scripts/fuzz's,
        # over this same build.
        set(found ${CMAKE_BINARY_DIR}/fuzz/suite/${target})
        file(MAKE_DIRECTORY ${found}/corpus ${found}/findings)
        add_test(NAME ${target} COMMAND ${target} -runs=0 -timeout=10 -artifact_prefix=${found}/findings/
                 ${found}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${base})
      endif()
    elseif(QUORVANE_TESTS)
      add_executable(${target} ${f} ${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp)
      target_compile_options(${target} PRIVATE ${QUORVANE_TEST_CODE_OPTIONS})
      add_test(NAME ${target} COMMAND ${target} --runs 20000 --seconds 10 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${base})
    else()
      continue()
    endif()
    target_link_libraries(${target} PRIVATE ${component})
  endforeach()
endfunction()

# quorvane_executable(NAME target OUTPUT name SOURCES ... DEPS ...)
function(quorvane_executable)
  cmake_parse_arguments(Q "" "NAME;OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_link_libraries(${Q_NAME} PRIVATE quorvane_flags ${Q_DEPS})
  if(Q_OUTPUT)
    set_target_properties(${Q_NAME} PROPERTIES OUTPUT_NAME ${Q_OUTPUT})
  endif()
  set_target_properties(${Q_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# quorvane_benchmark(NAME target SOURCES ... DEPS ...)
function(quorvane_benchmark)
  cmake_parse_arguments(Q "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${Q_NAME} ${Q_SOURCES})
  target_link_libraries(${Q_NAME} PRIVATE quorvane_flags ${Q_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${Q_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# quorvane_forbid_links(target regex...): fails the configure when anything in
# the target's transitive link interface (a component, or a library such as
# PkgConfig::LIBUSB) matches one of the regular expressions. Checked once every
# component is known.
function(quorvane_forbid_links target)
  # A deferred call expands its arguments when it runs: bake the values in now.
  list(JOIN ARGN "\" \"" patterns)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _quorvane_check_links ${target} \"${patterns}\")")
endfunction()

function(_quorvane_check_links target)
  set(forbidden ${ARGN})
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(dep IN LISTS deps)
        foreach(pattern IN LISTS forbidden)
          if(dep MATCHES "${pattern}")
            message(FATAL_ERROR "${target} must not link ${dep} (reached through ${current})")
          endif()
        endforeach()
        list(APPEND queue ${dep})
      endforeach()
    endif()
  endwhile()
endfunction()
