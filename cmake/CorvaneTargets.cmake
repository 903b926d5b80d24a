# corvane_library(NAME [DEPS ...]): one static library from the *.cpp of the current folder.
# Headers are included from src/ ("util/value.h").
function(corvane_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# Every driver library, linked whole into the program and into the tests that register all
# drivers (app/drivers.h); corvane_driver_library adds to it, so a new driver edits no list.
add_library(corvane_drivers INTERFACE)

# corvane_driver_library(NAME [DEPS ...] [SOURCES ...]): a driver folder's library (its descriptor,
# option records and collector), added to corvane_drivers.
function(corvane_driver_library name)
  corvane_library(${name} ${ARGN})
  target_link_libraries(corvane_drivers INTERFACE ${name})
endfunction()

# corvane_test(NAME SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...]): one GoogleTest binary,
# discovered when ctest runs. Tests that share a RESOURCE_LOCK (a fixed port, say) never run at once.
function(corvane_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    message(STATUS "test ${name}: no sources yet")
    return()
  endif()
  foreach(src IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(STATUS "test ${name}: ${src} does not exist yet")
      return()
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
endfunction()

# corvane_bench(NAME SOURCES ... LIBS ...): one Google Benchmark binary, run by `make bench`.
function(corvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY CORVANE_BENCHES ${name})
endfunction()
