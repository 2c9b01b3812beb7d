# Shared build helpers.

# The ThreadSanitizer build (the "tsan" preset). It cannot be combined with AddressSanitizer.
option(KOVRANE_TSAN "Build with ThreadSanitizer" OFF)
if(KOVRANE_TSAN)
  if(KOVRANE_SANITIZE)
    message(FATAL_ERROR "KOVRANE_TSAN and KOVRANE_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The invariants are assert()s (ARCHITECTURE.md, "Invariants"): the sanitizer builds and the fuzz
# targets keep them on whatever their build type's flags say.
if(KOVRANE_TSAN OR KOVRANE_SANITIZE OR KOVRANE_FUZZ)
  add_compile_options(-UNDEBUG)
endif()

# Unity builds: the sources of each library and program are compiled in batches, each batch as
# one translation unit, which parses the headers they share once per batch rather than once per
# source. The test programs of kovrane_tests() are built the same way; the benchmarks and fuzz
# targets compile every source alone (their folders turn it off). Names private to one source
# (static, or in an anonymous namespace) must therefore differ from those of the other sources of
# its target, and no source leaves a using-directive, macro or pragma behind for the next. OFF
# compiles every source alone, which shows a source that misses an include.
option(KOVRANE_UNITY_BUILD "Compile the product's libraries and programs in unity batches" ON)
set(KOVRANE_UNITY_BATCH_SIZE 16 CACHE STRING
    "Sources per unity batch (0: the whole target in one batch)")
if(KOVRANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KOVRANE_UNITY_BATCH_SIZE})
endif()

# The time-out of each test, in seconds: every test takes at most a third of it on two cores with
# another build beside it. The sanitizer presets raise it, as their tests run several times
# slower (asan 300, tsan 600); a folder whose tests need longer says so (TIMEOUT of kovrane_tests).
set(KOVRANE_TEST_TIMEOUT 120 CACHE STRING "Time-out of each test, in seconds")

# The compile options of the test programs' own sources, after the build type's: the code they
# test keeps the build's flags, and their own code needs no more than -O1 to run and line tables
# to report a failure. They halve the compile time of the larger test sources, which are most of
# a build. Empty keeps the build type's flags (full debug information for a debugger).
set(KOVRANE_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING
    "Compile options of the test programs' own sources (a list; empty: the build type's)")
# The sanitizer build compiles the tests' own sources at -O0, which halves their compile time
# there; a program whose own code does the heavy work of its tests (OPTIMISED of kovrane_tests)
# gets these options after the others instead, and its own precompiled headers.
set(KOVRANE_TEST_OPTIMISED_OPTIONS "" CACHE STRING
    "Compile options added to the test programs named OPTIMISED (a list; empty: none)")

# The headers most test sources start with (GoogleTest, GoogleMock and the most used standard
# ones), compiled once per build and shared by every test program: parsing them is a third of a
# small test source's compile time. The test programs take the flags of this target's sources,
# which a precompiled header needs to be used. With it, g++ 12 reports -Warray-bounds in
# standard-library code inlined into a test as the test's own: a temporary string moved into
# `std::string(...) + "..."` is one such form, which tests write as an append instead.
option(KOVRANE_TEST_PCH "Precompile the test programs' common headers once per build" ON)
if(KOVRANE_TEST_PCH AND BUILD_TESTING)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_headers.cc
       CONTENT "int main() { return 0; }\n")
  add_executable(kovrane_test_headers ${CMAKE_BINARY_DIR}/generated/test_headers.cc)
  set_target_properties(kovrane_test_headers PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(kovrane_test_headers PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(kovrane_test_headers PRIVATE ${KOVRANE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(kovrane_test_headers PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <filesystem> <fstream> <functional> <memory> <string>
    <thread> <vector>)
endif()

# The test programs labelled "tsan" and what they load or run: the ThreadSanitizer build of
# scripts/test builds this target alone and runs the tests of that label.
add_custom_target(kovrane_tsan_tests)

# Sources per unity batch of the test programs that kovrane_tests builds.
set(KOVRANE_TEST_UNITY_BATCH_SIZE 8 CACHE STRING
    "Test sources per unity batch of a folder's test programs (0: one batch)")

# kovrane_tests(DIR <folder> [PREFIX <prefix>] [LIBS <libs...>] [ENV <VAR=value...>]
#               [TSAN <sources...>] [OPTIMISED <sources...>] [DEPENDS <targets...>]
#               [INCLUDES <folders...>] [TIMEOUT <seconds>])
# The tests of <folder>/*_test.cc, linked into a few programs compiled in unity batches of
# KOVRANE_TEST_UNITY_BATCH_SIZE (each source alone when KOVRANE_UNITY_BUILD is OFF):
# <prefix>tests, and apart from it <prefix>tsan_tests of the TSAN sources, <prefix>optimised_tests
# of the OPTIMISED ones and <prefix>tsan_optimised_tests of those in both lists (each made only
# when it has sources). Every test is registered with gtest_discover_tests, so that it runs in its
# own process, labelled with its program's name (ctest -L selects the tests of some programs).
# Every program links the shared test support.
# TSAN names the sources (file names without ".cc") whose tests run code on several threads: they
# get the label "tsan" as well. DEPENDS names what the programs load or run at run time (helper
# libraries and programs), built before them. OPTIMISED names the sources whose own code does most
# of their tests' work (KOVRANE_TEST_OPTIMISED_OPTIONS). INCLUDES adds folders of headers the
# programs share with tests elsewhere (fixtures). TIMEOUT replaces KOVRANE_TEST_TIMEOUT for the
# folder's programs.
# The sources of one batch follow the rule of the product's unity builds (names private to one
# source differ from the others'), and no two sources of one program define the same test.
function(kovrane_tests)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(KT "" "DIR;PREFIX;TIMEOUT"
                        "LIBS;ENV;TSAN;OPTIMISED;DEPENDS;INCLUDES" ${ARGN})
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT ${KOVRANE_TEST_TIMEOUT})
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${KT_DIR}/*_test.cc)
  set(_names "")
  set(_programs "")
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    list(APPEND _names ${_name})
    set(_optimised OFF)
    if(_name IN_LIST KT_OPTIMISED AND KOVRANE_TEST_OPTIMISED_OPTIONS)
      set(_optimised ON)
    endif()
    set(_group "")
    if(_name IN_LIST KT_TSAN)
      string(APPEND _group "tsan_")
    endif()
    if(_name IN_LIST KT_OPTIMISED)
      string(APPEND _group "optimised_")
    endif()
    set(_target ${KT_PREFIX}${_group}tests)
    if(NOT _target IN_LIST _programs)
      list(APPEND _programs ${_target})
      set(_program_optimised_${_target} ${_optimised})
      set(_program_tsan_${_target} OFF)
      if(_name IN_LIST KT_TSAN)
        set(_program_tsan_${_target} ON)
      endif()
    endif()
    list(APPEND _program_sources_${_target} ${_src})
  endforeach()
  foreach(_target ${_programs})
    set(_optimised ${_program_optimised_${_target}})
    add_executable(${_target} ${_program_sources_${_target}})
    if(KOVRANE_UNITY_BUILD)
      # A unity file #includes its sources, so that GCC takes a class of one of them for a class
      # of a header, and warns when the class has external linkage (a TEST_F outside the anonymous
      # namespace of its fixture) and a base or member in an anonymous namespace. The class is in
      # one translation unit all the same, so the warning is silenced around each source.
      set_target_properties(${_target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${KOVRANE_TEST_UNITY_BATCH_SIZE}
        UNITY_BUILD_CODE_BEFORE_INCLUDE
          "#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wsubobject-linkage\""
        UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
    else()
      # Each source compiled alone.
      set_target_properties(${_target} PROPERTIES UNITY_BUILD OFF)
    endif()
    target_link_libraries(${_target} PRIVATE ${KT_LIBS} kovrane_test_support GTest::gtest GTest::gtest_main
      GTest::gmock)
    if(_optimised)
      target_compile_options(${_target} PRIVATE ${KOVRANE_TEST_COMPILE_OPTIONS}
                             ${KOVRANE_TEST_OPTIMISED_OPTIONS})
    else()
      target_compile_options(${_target} PRIVATE ${KOVRANE_TEST_COMPILE_OPTIONS})
    endif()
    if(KT_INCLUDES)
      target_include_directories(${_target} PRIVATE ${KT_INCLUDES})
    endif()
    if(KOVRANE_TEST_PCH AND NOT _optimised)
      target_precompile_headers(${_target} REUSE_FROM kovrane_test_headers)
    endif()
    if(KT_DEPENDS)
      add_dependencies(${_target} ${KT_DEPENDS})
    endif()
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${KT_TIMEOUT} LABELS ${_target} ENVIRONMENT "${KT_ENV}")
    if(_program_tsan_${_target})
      # A second label cannot pass through gtest_discover_tests (its properties are one flat
      # list): a file that ctest reads after the discovered tests sets both.
      set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${_target}_labels.cmake)
      file(WRITE ${_labels_file}
        "foreach(_test IN LISTS ${_target}_TESTS)\n"
        "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_target};tsan\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
      add_dependencies(kovrane_tsan_tests ${_target})
    endif()
  endforeach()
  foreach(_name ${KT_TSAN})
    if(NOT _name IN_LIST _names)
      message(FATAL_ERROR "kovrane_tests: TSAN names ${_name}, which is no test program of ${KT_DIR}")
    endif()
  endforeach()
  foreach(_name ${KT_OPTIMISED})
    if(NOT _name IN_LIST _names)
      message(FATAL_ERROR
              "kovrane_tests: OPTIMISED names ${_name}, which is no test program of ${KT_DIR}")
    endif()
  endforeach()
endfunction()

# kovrane_windows_name(<target> <suffix>)
# Gives a library or program the file name the system uses for it ("X.dll", "Y.exe").
function(kovrane_windows_name target suffix)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "${suffix}")
endfunction()

# kovrane_hidden(<target>)
# Hidden visibility by default: only what the target's headers mark with its export macro leaves
# the library it is built into.
function(kovrane_hidden target)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kovrane_check_exported_headers(<include folder>)
# A public header of KovraneR02.dll declares its interface between KOVRANE_EXPORTS_BEGIN and
# KOVRANE_EXPORTS_END (platform/export.h); one without them would leave its functions hidden, and
# the libraries that call them would fail only when loaded. Checked at configure time.
function(kovrane_check_exported_headers folder)
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS ${folder}/*.h)
  foreach(_header ${_headers})
    get_filename_component(_name ${_header} NAME)
    if(_name STREQUAL "export.h")
      continue()
    endif()
    file(STRINGS ${_header} _begin REGEX "^KOVRANE_EXPORTS_BEGIN")
    file(STRINGS ${_header} _end REGEX "^KOVRANE_EXPORTS_END")
    if(NOT _begin OR NOT _end)
      message(FATAL_ERROR "${_header}: the header declares no exports; wrap its declarations in "
                          "KOVRANE_EXPORTS_BEGIN ... KOVRANE_EXPORTS_END (platform/export.h)")
    endif()
  endforeach()
endfunction()

# kovrane_shared_library(<target>)
# A deliverable library: hidden visibility (static libraries linked in export nothing either), and
# its own calls bound to its own functions (-Bsymbolic-functions), so that no function a host
# program defines replaces one of them.
function(kovrane_shared_library target)
  kovrane_hidden(${target})
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions -Wl,--exclude-libs,ALL)
endfunction()

# kovrane_version_block(<target>)
# Embeds the project's version block (VS_VERSION_INFO, read as the version resource of the file)
# in a deliverable.
function(kovrane_version_block target)
  target_sources(${target} PRIVATE ${KOVRANE_VERSION_BLOCK_SOURCE})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
endfunction()

# kovrane_plugin(<target>)
# Plug-ins and connectors keep their statics to themselves: hidden visibility, and no symbols
# re-exported from the static libraries they link.
function(kovrane_plugin target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# kovrane_exporter_plugin(<target> [FOLDER <folder>])
# An exporter plug-in (a library exporting GetModule, built on the exporter interface): its ".dll"
# name, hidden visibility, and its place: the folder "PointCloudExporters" beside
# RMZWriterR02.dll (${CMAKE_BINARY_DIR}/bin/PointCloudExporters), unless FOLDER names another.
# Test plug-ins name another folder: the writer library loads whatever lies in its own. The file
# and its folder are made writable by their owner only, as the writer library loads nothing that
# group or others may change.
function(kovrane_exporter_plugin target)
  cmake_parse_arguments(KEP "" "FOLDER" "" ${ARGN})
  if(NOT KEP_FOLDER)
    set(KEP_FOLDER ${CMAKE_BINARY_DIR}/bin/PointCloudExporters)
  endif()
  kovrane_windows_name(${target} ".dll")
  kovrane_plugin(${target})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KEP_FOLDER})
  target_link_libraries(${target} PRIVATE kovrane_exporter_interface)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>)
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
