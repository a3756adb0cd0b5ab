# Helpers shared by the folders.

# The two driver builds. Each driver library is built from one source list;
# the legacy build adds LUMACAP_LEGACY_BUILD=1.
set(LUMACAP_DRIVER_BUILDS win10 legacy)
set(LUMACAP_DRIVER_TARGET_win10 lumacap10)
set(LUMACAP_DRIVER_TARGET_legacy lumacap)

# lumacap_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# A GoogleTest executable; every case runs in its own process.
function(lumacap_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()

# lumacap_driver_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# The same tests once per driver build: NAME_win10 and NAME_legacy.
function(lumacap_driver_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  foreach(build ${LUMACAP_DRIVER_BUILDS})
    set(drv ${LUMACAP_DRIVER_TARGET_${build}})
    add_executable(${name}_${build} ${T_SOURCES})
    target_link_libraries(${name}_${build} PRIVATE ${drv} ${T_LIBS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    if(build STREQUAL "legacy")
      target_compile_definitions(${name}_${build} PRIVATE LUMACAP_LEGACY_BUILD=1)
    endif()
    gtest_discover_tests(${name}_${build} DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${build}."
      PROPERTIES LABELS "${build};${T_LABELS}" TIMEOUT 120)
  endforeach()
endfunction()
