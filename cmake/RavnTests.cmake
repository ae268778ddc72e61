include(GoogleTest)

# Compile options of the test programs' own files, after the build type's: the ci preset
# builds them at -O1, which costs a two-core machine minutes less than -O2, while the
# libraries and the test support they exercise stay at the build type's level.
set(RAVN_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added to the test programs' own files")

# ravn_module_tests(<library> <module dir> <test support> <label>...): one test program per
# module, built from the module's *_test.cpp files, linked with the library and the test
# support of its own layer only (so a call into a higher layer fails to link), and
# registered with CTest under every label.
function(ravn_module_tests lib dir support)
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  get_filename_component(mod "${dir}" NAME)
  set(target "test_${lib}_${mod}")
  string(REPLACE "-" "_" target "${target}")
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${lib} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  ravn_discover_tests(${target} ${ARGN})
endfunction()

# Tests that do minutes of work by design (a catalog at the title cap signed, cached and read
# back; power-loss and kill replays of whole installs; a catalog body at its cap; a folder
# tree deeper than the stack): on four busy cores they have run for up to 444 s, past the ci
# preset's 300 s, while still making progress, so they get a time-out of their own that only
# a stuck run reaches.
set(RAVN_LONG_TESTS
    RefreshEndToEnd.CatalogAtTheTitleCapIsCachedAndReadBackOneMoreIsRefused
    PowerLoss.AFirstInstallEndsWithNothingOrTheBuild
    PowerLoss.AnUpdateEndsWithTheOldOrTheNewBuild
    FetchCatalog.BodyCapIsCatalogTooLarge
    CrashKill.AKilledCommitRecoversToTheOldOrTheNewBuildByteForByte
    UninstallTest.AFolderTreeDeeperThanTheStackIsRemoved)
set(RAVN_LONG_TEST_TIMEOUT 1200)

# ravn_discover_tests(<target> <label>...): registers a GoogleTest program with CTest
# under every label. gtest_discover_tests passes PROPERTIES through a generated script
# that splits lists, so a second label would be lost; the labels are set instead by a
# small include file that runs after the discovered tests are defined, which also gives the
# long tests above their time-out.
#
# A disabled test here is the entry point of a child process that its parent test starts,
# never a test of its own: it is left out, so a passing run lists no test as not run.
function(ravn_discover_tests target)
  target_compile_options(${target} PRIVATE ${RAVN_TEST_COMPILE_OPTIONS})
  gtest_discover_tests(${target}
    TEST_LIST ${target}_TESTS
    TEST_FILTER "-*.DISABLED_*"
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  set(long "")
  foreach(test ${RAVN_LONG_TESTS})
    string(APPEND long "  list(FIND ${target}_TESTS \"${test}\" at)\n"
           "  if(NOT at EQUAL -1)\n"
           "    set_tests_properties(\"${test}\" PROPERTIES TIMEOUT ${RAVN_LONG_TEST_TIMEOUT})\n"
           "  endif()\n")
  endforeach()
  file(WRITE "${labels_file}"
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n${long}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# ravn_library_modules(<library> <test support> <default label>): every sub-folder of the
# library is a module; a variable RAVN_LABEL_<module> set before the call overrides the
# labels.
function(ravn_library_modules lib support default_label)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(entry ${entries})
    if(IS_DIRECTORY "${entry}")
      get_filename_component(mod "${entry}" NAME)
      if(DEFINED RAVN_LABEL_${mod})
        ravn_module_tests(${lib} "${entry}" ${support} ${RAVN_LABEL_${mod}})
      else()
        ravn_module_tests(${lib} "${entry}" ${support} ${default_label})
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
