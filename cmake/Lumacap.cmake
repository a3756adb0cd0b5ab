# Helpers shared by the folders.

# The two driver builds. Each driver library is built from one source list;
# the legacy build adds LUMACAP_LEGACY_BUILD=1.
set(LUMACAP_DRIVER_BUILDS win10 legacy)
set(LUMACAP_DRIVER_TARGET_win10 lumacap10)
set(LUMACAP_DRIVER_TARGET_legacy lumacap)

# How long one test may run: a case or a command-line script may take a few minutes on a busy
# machine, and the sanitizer builds run several times slower.
set(LUMACAP_TEST_TIMEOUT 300)
if(LUMACAP_SANITIZE)
  set(LUMACAP_TEST_TIMEOUT 900)
endif()

# Registers a test executable's cases with CTest, each run in its own process. Test names
# carry the prefix, and "concurrency." when the labels name that: the ThreadSanitizer run
# selects the concurrency tests by name (a label list does not survive test discovery, so
# only the first label is attached).
function(lumacap_discover target prefix labels)
  if("concurrency" IN_LIST labels)
    string(APPEND prefix "concurrency.")
    # `concurrency_tests` builds every such executable (the ThreadSanitizer run builds only these).
    if(NOT TARGET concurrency_tests)
      add_custom_target(concurrency_tests)
    endif()
    add_dependencies(concurrency_tests ${target})
  endif()
  set(first_label unit)
  if(labels)
    list(GET labels 0 first_label)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
    PROPERTIES LABELS "${first_label}" TIMEOUT ${LUMACAP_TEST_TIMEOUT})
endfunction()

# lumacap_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# A GoogleTest executable; every case runs in its own process.
function(lumacap_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  lumacap_discover(${name} "" "${T_LABELS}")
endfunction()

# lumacap_driver_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# The same tests once per driver build: NAME_win10 and NAME_legacy. The sources are compiled
# once (the driver's headers are the same for both builds) and linked with each build, and with
# the object that tells the tests which build they run (tests/support/driver_build.cpp).
function(lumacap_driver_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_library(${name}_objects OBJECT ${T_SOURCES})
  target_link_libraries(${name}_objects PRIVATE ${LUMACAP_DRIVER_TARGET_win10} ${T_LIBS} GTest::gtest GTest::gmock)
  foreach(build ${LUMACAP_DRIVER_BUILDS})
    set(drv ${LUMACAP_DRIVER_TARGET_${build}})
    add_executable(${name}_${build} $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(${name}_${build} PRIVATE ${drv} lumacap_test_build_${build} ${T_LIBS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    lumacap_discover(${name}_${build} "${build}." "${build};${T_LABELS}")
  endforeach()
endfunction()

# lumacap_tests_per_file(LABEL [DRIVER] [CONCURRENT regex] [SKIP regex] [LIBS ...])
# One test executable per *_test.cpp of the calling folder, named LABEL_<file> and labelled
# LABEL; files whose names match CONCURRENT (default "concurrency") are concurrency tests too,
# files whose paths match SKIP are left to the folder. DRIVER builds each once per driver build.
function(lumacap_tests_per_file label)
  cmake_parse_arguments(T "DRIVER" "CONCURRENT;SKIP" "LIBS" ${ARGN})
  if(NOT T_CONCURRENT)
    set(T_CONCURRENT concurrency)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(T_SKIP)
    list(FILTER sources EXCLUDE REGEX "${T_SKIP}")
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(labels ${label})
    if(name MATCHES "${T_CONCURRENT}")
      list(APPEND labels concurrency)
    endif()
    if(T_DRIVER)
      lumacap_driver_test(${label}_${name} SOURCES ${src} LIBS ${T_LIBS} LABELS ${labels})
    else()
      lumacap_test(${label}_${name} SOURCES ${src} LIBS ${T_LIBS} LABELS ${labels})
    endif()
  endforeach()
endfunction()
