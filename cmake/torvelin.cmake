# tv_package(NAME [DEPS dep...] [TEST_DEPS dep...])
# Declares the library tv_<NAME> from every *.cpp of the calling folder except *_test.cpp, and
# the test executable tv_<NAME>_test from the *_test.cpp files, registered with CTest.
# Sources are globbed so that adding a file needs no edit here.
function(tv_package NAME)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  if(_srcs)
    add_library(tv_${NAME} STATIC ${_srcs})
    target_link_libraries(tv_${NAME} PUBLIC ${PKG_DEPS})
  else()
    add_library(tv_${NAME} INTERFACE)
    target_link_libraries(tv_${NAME} INTERFACE ${PKG_DEPS})
  endif()
  if(_tests)
    add_executable(tv_${NAME}_test ${_tests})
    target_link_libraries(tv_${NAME}_test PRIVATE tv_${NAME} tv_testing ${PKG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(tv_${NAME}_test PRIVATE
      TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TV_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      TV_GO_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata/go")
    add_test(NAME ${NAME} COMMAND tv_${NAME}_test)
    set_tests_properties(${NAME} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
