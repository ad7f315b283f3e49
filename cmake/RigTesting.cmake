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

# rig_fuzz(NAME SOURCES src... [LIBS lib...]): a libFuzzer target (clang, fuzz preset).
function(rig_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
