include(GoogleTest)

# ravn_module_tests(<library> <module dir> <label>...): one test program per module,
# built from the module's *_test.cpp files, registered with CTest under the labels.
function(ravn_module_tests lib dir)
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  get_filename_component(mod "${dir}" NAME)
  set(target "test_${lib}_${mod}")
  string(REPLACE "-" "_" target "${target}")
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${lib} ravn-testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${ARGN}"
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# ravn_library_modules(<library> <default label>): every sub-folder of the library is a
# module; a variable RAVN_LABEL_<module> set before the call overrides the label.
function(ravn_library_modules lib default_label)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(entry ${entries})
    if(IS_DIRECTORY "${entry}")
      get_filename_component(mod "${entry}" NAME)
      if(DEFINED RAVN_LABEL_${mod})
        ravn_module_tests(${lib} "${entry}" ${RAVN_LABEL_${mod}})
      else()
        ravn_module_tests(${lib} "${entry}" ${default_label})
      endif()
    endif()
  endforeach()
endfunction()

# Sources of a library: every .cpp below its folder except the tests.
function(ravn_library_sources out)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
