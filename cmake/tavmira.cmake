# One static library per package: tavmira_library(<target> SOURCES ... DEPS ...).
# Include paths are the repository root (platform/...) and src/ (pub/..., leveldb/...), for
# quoted includes only: our src/leveldb/ must not shadow <leveldb/...> of the system library
# that tests use as an oracle.
set(TAVMIRA_QUOTE_INCLUDES "-iquote${PROJECT_SOURCE_DIR}/src" "-iquote${PROJECT_SOURCE_DIR}")
function(tavmira_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # g++ 12 gives false positives of these at -O2 and above (inlined std::string and
    # std::function code); -O1 builds still check them.
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
endfunction()

# HEADERS names headers the target owns although they sit in another target's folder (a header
# otherwise belongs to the library of its folder); the include check reads them.
# In the sanitizer build only the storage layers, which the tests drive hardest, keep the
# configured optimisation; the rest compiles at -O0, which costs the tests little time and
# saves much of the build's.
set(TAVMIRA_OPTIMIZED_DEBUG leveldb leveldb_opt platform_table platform_bolt mimei_mmdb
  mimei_mmdb_backup mimei_mmdb_boltdb mimei_mmdb_dbpub mimei_mmdb_level mimei_mmdb_redis)
# A library's sources compile as one unit (see tavmira_test) unless SEPARATE is given.
function(tavmira_library target)
  cmake_parse_arguments(A "SEPARATE" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    if(NOT A_SEPARATE)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    target_compile_options(${target} PUBLIC ${TAVMIRA_QUOTE_INCLUDES})
    if(NOT target IN_LIST TAVMIRA_OPTIMIZED_DEBUG)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endif()
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    tavmira_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_compile_options(${target} INTERFACE ${TAVMIRA_QUOTE_INCLUDES})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  set(headers "")
  foreach(h IN LISTS A_HEADERS)
    get_filename_component(h ${h} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND headers ${h})
  endforeach()
  set_property(TARGET ${target} PROPERTY TAVMIRA_HEADERS ${headers})
endfunction()

# tavmira_test(<name> SOURCES ... DEPS ... [TIMEOUT s] [SEPARATE]): a GoogleTest program run by
# ctest. Its sources compile as one unit (the headers they share, GoogleTest's above all, cost
# more than their own code), so names at file scope must differ between a program's files;
# SEPARATE keeps one unit per file, for programs whose files repeat names by design.
function(tavmira_test name)
  if(NOT TAVMIRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SEPARATE" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  if(NOT A_SEPARATE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # A fixture in an unnamed namespace of an included file is fine here.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # Test code is compiled without optimisation in the sanitizer build: it halves the compile
  # time of the test tree, and the code under test keeps its libraries' level.
  target_compile_options(${name} PRIVATE ${TAVMIRA_QUOTE_INCLUDES} $<$<CONFIG:Debug>:-O0>)
  tavmira_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TAVMIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVMIRA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
