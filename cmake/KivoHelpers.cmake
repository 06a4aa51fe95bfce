# A static library made of every source file in a folder: helpers working side by side add files
# without touching the build description. Further arguments name files of the folder that another
# library builds.
function(kivo_folder_library name folder)
  file(GLOB _sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  foreach(_excluded IN LISTS ARGN)
    list(REMOVE_ITEM _sources "${folder}/${_excluded}")
  endforeach()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# One GoogleTest executable per test folder.
function(kivo_test_suite name folder)
  file(GLOB _sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE kivo_test_main kivo_test_support ${ARGN} GTest::gtest GTest::gmock)
  # Tests find the source tree through this, never through __FILE__, which a build may shorten.
  target_compile_definitions(${name} PRIVATE KIVO_TESTDATA_DIR="${KIVO_TESTDATA_DIR}"
    KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}" KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Limits far above what a loaded machine takes: a test waits up to a minute for each thing it
  # expects (tests/support/Eventually.h), and one whose waits run out fails before ctest ends it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 900)
endfunction()

# Adds every source file of each named subfolder of `base` to a library.
function(kivo_add_folders name base)
  foreach(_folder IN LISTS ARGN)
    file(GLOB _sources CONFIGURE_DEPENDS "${base}/${_folder}/*.cpp")
    target_sources(${name} PRIVATE ${_sources})
  endforeach()
endfunction()
