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
    set_property(GLOBAL APPEND PROPERTY TV_PACKAGE_LIBRARIES tv_${NAME})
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
      TV_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    add_test(NAME ${NAME} COMMAND tv_${NAME}_test)
    set_tests_properties(${NAME} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# tv_embed_text(FILE NAME OUT_VAR)
# Sets OUT_VAR to the C++ definition `constexpr char NAME[] = {'\x..', ..., '\0'};` holding the
# bytes of FILE followed by a NUL (so `sizeof(NAME) - 1` is the file's length), for generated
# sources that compile a text file into the program. Editing FILE re-runs the configure step.
function(tv_embed_text FILE NAME OUT_VAR)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FILE})
  file(READ ${FILE} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  set(${OUT_VAR} "constexpr char ${NAME}[] = {${_bytes} '\\0'};" PARENT_SCOPE)
endfunction()
