# venk_layer(NAME DEPS ...): a static library of every *.cc in the folder except
# *_test.cc, and one test program NAME_tests of the *_test.cc files beside it.
function(venk_layer name)
  cmake_parse_arguments(L "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${L_TEST_DEPS} venk_testsupport
                          GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VENK_TEST_ROOT=${CMAKE_BINARY_DIR}/testroot")
  endif()
endfunction()

# venk_embed(OUT_VAR SYMBOL FILE): a generated .cc defining
# `extern const std::span<const uint8_t> SYMBOL` with the file's bytes.
function(venk_embed out symbol file)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cc)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${gen} -DSYM=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()

# venk_existing_libs(OUT): the layer libraries defined so far, top down, for
# programs (fuzz targets, benchmarks) that may reach into any layer.
function(venk_existing_libs out)
  set(libs)
  foreach(lib venk_nmhost venk_nmhost_enrollment venk_chain venk_daviro venk_orvana venk_certificates venk_foundation venk_platform)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
