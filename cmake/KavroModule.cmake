# kavro_module(NAME [DIRS subdir...] [DEPS kavro_x...] [LIBS other...])
# Builds static library kavro_NAME from every .cpp in the calling folder (and the
# listed sub-folders). Include paths: src/ and the generated folder, so headers
# are included as "common/cp932.h", "files/game_files.h", ...
function(kavro_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${M_DIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  if(srcs)
    add_library(kavro_${name} STATIC ${srcs})
    target_include_directories(kavro_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${KAVRO_GEN_DIR})
    target_link_libraries(kavro_${name} PUBLIC ${M_DEPS} ${M_LIBS} Threads::Threads)
  else()  # a subsystem with headers only (or none yet)
    add_library(kavro_${name} INTERFACE)
    target_include_directories(kavro_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${KAVRO_GEN_DIR})
    target_link_libraries(kavro_${name} INTERFACE ${M_DEPS} ${M_LIBS} Threads::Threads)
  endif()
endfunction()

# kavro_test(NAME [DEPS ...]): one GoogleTest program per subsystem from every
# .cpp in the calling folder plus tests/support, registered with CTest.
function(kavro_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} kavro_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KAVRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
