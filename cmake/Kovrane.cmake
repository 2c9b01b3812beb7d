# Shared build helpers.

# kovrane_tests(DIR <folder> LIBS <libs...>)
# One test executable per <folder>/*_test.cc, each test registered with gtest_discover_tests,
# so that every test runs in its own process.
function(kovrane_tests)
  cmake_parse_arguments(KT "" "DIR;PREFIX" "LIBS;ENV" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${KT_DIR}/*_test.cc)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${KT_PREFIX}${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "${KT_ENV}")
  endforeach()
endfunction()

# kovrane_windows_name(<target> <suffix>)
# Gives a library or program the file name the system uses for it ("X.dll", "Y.exe").
function(kovrane_windows_name target suffix)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "${suffix}")
endfunction()

# kovrane_plugin(<target>)
# Plug-ins and connectors keep their statics to themselves: hidden visibility, and no symbols
# re-exported from the static libraries they link.
function(kovrane_plugin target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# kovrane_add_subfolders(): add_subdirectory for every sub-folder of the current folder that has a
# CMakeLists.txt, in name order.
macro(kovrane_add_subfolders)
  file(GLOB _kovrane_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kovrane_children)
  foreach(_child ${_kovrane_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
