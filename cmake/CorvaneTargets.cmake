# corvane_library(NAME [DEPS ...]): one library from the *.cpp of the current folder, static unless
# CORVANE_SHARED_LIBS. Headers are included from src/ ("util/value.h").
function(corvane_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(CORVANE_SHARED_LIBS)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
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

# corvane_test(NAME [SOURCES ...] [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...]
#              [GROUP <gtest filter> <labels|-> <lock|->] ...): the one GoogleTest binary of a test
# folder, discovered when ctest runs. LABELS and RESOURCE_LOCK hold for every test of the binary;
# each GROUP gives the tests its filter selects ("Suite.*:*/MySQL") their own labels and lock
# instead ("-" for none). Tests that share a RESOURCE_LOCK (a fixed port, say) never run at once.
function(corvane_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;GROUP" ${ARGN})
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
  # The HTTP test client (support/http.h) calls libcurl directly; the gateway opens it only when used.
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock CURL::libcurl)

  list(LENGTH A_GROUP n)
  math(EXPR rest "${n} % 3")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "test ${name}: GROUP takes a filter, labels and a lock")
  endif()
  set(others "")
  set(i 0)
  while(i LESS n)
    list(GET A_GROUP ${i} filter)
    math(EXPR j "${i} + 1")
    list(GET A_GROUP ${j} labels)
    math(EXPR j "${i} + 2")
    list(GET A_GROUP ${j} lock)
    _corvane_discover(${name} "${filter}" "${labels}" "${lock}")
    if(others)
      string(APPEND others ":")
    endif()
    string(APPEND others "${filter}")
    math(EXPR i "${i} + 3")
  endwhile()
  set(filter "")
  if(others)
    set(filter "-${others}")
  endif()
  set(labels "${A_LABELS}")
  set(lock "${A_RESOURCE_LOCK}")
  if(NOT labels)
    set(labels "-")
  endif()
  if(NOT lock)
    set(lock "-")
  endif()
  _corvane_discover(${name} "${filter}" "${labels}" "${lock}")
endfunction()

function(_corvane_discover name filter labels lock)
  set(props "")
  if(NOT labels STREQUAL "-")
    list(APPEND props LABELS "${labels}")
  endif()
  if(NOT lock STREQUAL "-")
    list(APPEND props RESOURCE_LOCK "${lock}")
  endif()
  set(args "")
  if(filter)
    list(APPEND args TEST_FILTER "${filter}")
  endif()
  if(props)
    list(APPEND args PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${args})
endfunction()

# corvane_bench(NAME SOURCES ... LIBS ...): one Google Benchmark binary, run by `make bench`.
function(corvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY CORVANE_BENCHES ${name})
endfunction()

# corvane_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer binary of a fuzz entry, built only when
# the compiler supports -fsanitize=fuzzer (clang; g++ does not). Its test binary runs the same
# entry over a seed corpus in every build.
function(corvane_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DEFINED CORVANE_HAVE_LIBFUZZER)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
    check_cxx_source_compiles("
      #include <cstddef>
      #include <cstdint>
      extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }" CORVANE_HAVE_LIBFUZZER)
  endif()
  if(NOT CORVANE_HAVE_LIBFUZZER)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# corvane_lazy_library(NAME FILE <library> WHAT <text> [OPEN <soname or path>] [LIKE <target>]
#                      [DEPENDS <target>]): entry points for every function the library at FILE exports,
# opening it (by OPEN, else FILE's own name) at the first call (util/lazylib.h). Link NAME instead
# of the library; LIKE gives NAME the include folders and definitions of the library's own target.
function(corvane_lazy_library name)
  cmake_parse_arguments(A "" "FILE;WHAT;OPEN;LIKE;DEPENDS" "" ${ARGN})
  if(NOT A_OPEN)
    get_filename_component(A_OPEN "${A_FILE}" NAME)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${out}.S ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=${A_FILE} -DOPEN=${A_OPEN} -DWHAT=${A_WHAT} -DGROUP=${name} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/LazyStubs.cmake
    DEPENDS ${A_FILE} ${A_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/LazyStubs.cmake
    COMMENT "Entry points of ${A_OPEN}" VERBATIM)
  # Static in every tree: the entry points are hidden, so each module that links them has its own
  # and none of them can stand in for the library's own functions.
  add_library(${name} STATIC ${out}.S ${out}.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC corvane_util)
  if(A_LIKE)
    foreach(p INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
      get_target_property(v ${A_LIKE} ${p})
      if(v)
        set_property(TARGET ${name} APPEND PROPERTY ${p} ${v})
      endif()
    endforeach()
  endif()
endfunction()
