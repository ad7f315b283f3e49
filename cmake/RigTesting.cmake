include(GoogleTest)

# rig_add_subfolders(DIR): DIR itself when it has a CMakeLists.txt, otherwise every
# direct subfolder of DIR that has one, in name order.
function(rig_add_subfolders dir)
  set(base ${PROJECT_SOURCE_DIR}/${dir})
  if(EXISTS ${base}/CMakeLists.txt)
    add_subdirectory(${base})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${base}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# All test executables that also run under the sanitizer presets; the test script
# builds only this target there, so a sanitizer build stays short.
if(NOT TARGET sanitizer_tests)
  add_custom_target(sanitizer_tests)
endif()

# rig_test(NAME SOURCES src... [LIBS lib...] [ENV VAR=VALUE...] [SANITIZE] [SERIAL]
#          [TIMEOUT seconds] [LABELS label...])
# A GoogleTest executable whose tests CTest runs one by one.
#   SANITIZE  the tests also run in the address/undefined and thread sanitizer builds
#             (label "sanitize").
#   SERIAL    the tests must not run beside other tests (real-time or process-wide
#             resources).
#   TIMEOUT   seconds before a test counts as hung (default 120; three times that in
#             the sanitizer builds)
function(rig_test name)
  cmake_parse_arguments(T "SANITIZE;SERIAL" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${T_LABELS})
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    add_dependencies(sanitizer_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A timeout guards against a hang, not a slow run: sanitized programs run several
  # times slower, and more so on a loaded machine.
  if(RIG_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(labels)
    # The discovered tests get their properties as one flat list, in which a second
    # label would be read as a property name: several labels are joined into one
    # ("no-tsan,sanitize"). The presets' label filters are regular expressions matched
    # anywhere in a label, so each of its parts still selects the test.
    list(JOIN labels "," labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# rig_benchmark(NAME SOURCES src... [LIBS lib...]): a Google Benchmark program. Built
# by the default preset, never run by the tests.
function(rig_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT RIG_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Every fuzz target; the fuzz preset builds only these and the libraries they link.
if(RIG_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
set(RIG_FUZZ_SECONDS 5 CACHE STRING "How long the test of each fuzz target fuzzes (seconds)")

# rig_fuzz(NAME SOURCES src... [LIBS lib...] [CORPUS dir...] [DICT file]): a libFuzzer
# target (clang, fuzz preset). It links the same libraries as the programs whose code
# it drives (by target name), never a source list of its own, so it keeps up with
# what those libraries need. The fuzz preset builds every library with coverage
# instrumentation (-fsanitize=fuzzer-no-link), so the fuzzer sees inside them.
#
# A test (label "fuzz") runs the target for RIG_FUZZ_SECONDS over its seed corpus
# (the CORPUS folders): a target that no longer builds, or an input that crashes it,
# fails the test run. New inputs it finds go to <name>.found in the build tree, never
# into the seeds; a crashing input is written beside it as <name>-crash-<hash>.
function(rig_fuzz name)
  cmake_parse_arguments(F "" "DICT" "SOURCES;LIBS;CORPUS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_targets ${name})

  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}.found)
  file(MAKE_DIRECTORY ${found})
  set(args -max_total_time=${RIG_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args} ${found} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
