# zv_wanted(<target> <variable>)
# Sets variable to whether the program target is built: always, unless
# ZV_LIBRARIES_ONLY leaves the part's programs out and the target is not one
# of ZV_WINDOWS_TARGETS.
function(zv_wanted target var)
  if(NOT ZV_LIBRARIES_ONLY OR target IN_LIST ZV_WINDOWS_TARGETS)
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()

# zv_add_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable whose cases are registered with CTest one by one.
# This and the functions below do nothing under ZV_LIBRARIES_ONLY (a part whose
# programs cannot link yet), but for the targets zv_wanted names.
function(zv_add_test name)
  zv_wanted(${name} wanted)
  if(NOT wanted)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # NO_PRETTY_VALUES: parameters that print as raw bytes would make names unreadable.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "ZV_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
endfunction()

# zv_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [CORPUS <dir>])
# The sources define LLVMFuzzerTestOneInput. With ZV_FUZZ (clang) this builds a
# libFuzzer binary; otherwise a driver that replays every file of CORPUS, run
# as a CTest case so the target keeps compiling and its seeds keep passing.
function(zv_add_fuzzer name)
  if(ZV_LIBRARIES_ONLY)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ZV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    if(F_CORPUS)
      add_test(NAME ${name}.replay COMMAND ${name} ${F_CORPUS})
    else()
      add_test(NAME ${name}.replay COMMAND ${name})
    endif()
  endif()
endfunction()

# zv_test_paths(<target> <NAME> <path> [<NAME> <path>...])
# Defines NAME for the target's sources as the text of path (a file or folder of
# the build or the checkout; generator expressions allowed). The path is spelled
# relative to the test program's folder and resolved when it runs
# (tests/support/build_paths.h): absolute paths on the compile line differ
# between checkouts and would keep ccache from sharing results across them.
function(zv_test_paths target)
  zv_wanted(${target} wanted)
  if(NOT wanted)
    return()
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE
      "${name}=zvtest::BesideTest(\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\")")
  endwhile()
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/build_paths.h)
  target_link_libraries(${target} PRIVATE zvtestsupport)
endfunction()

# zv_system_sources(<list variable>)
# Keeps the system twins of this build among a module's sources: foo_win32.cpp
# on Windows, foo_posix.cpp everywhere else.
function(zv_system_sources var)
  set(sources ${${var}})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
