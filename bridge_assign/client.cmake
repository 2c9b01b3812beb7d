# The client of the affinity host program (child processes, the host pool, the disclose runner) and
# the document-management locator, linked by the program.
file(GLOB _client_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/client/src/*.cc)
add_library(tesmo_bridge_client STATIC ${_client_sources})
set_target_properties(tesmo_bridge_client PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(tesmo_bridge_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/client/include)
target_link_libraries(tesmo_bridge_client PUBLIC KvXmlR02 KovraneR02)
set_property(GLOBAL APPEND PROPERTY KOVRANE_BENCH_LIBS tesmo_bridge_client)

kovrane_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/client/tests PREFIX bridge_client_
              LIBS tesmo_bridge_registry TSAN affinity_hosts_test)

# The child-process tests run the platform's test child.
add_dependencies(bridge_client_child_process_test kovrane_test_child)
target_compile_definitions(bridge_client_child_process_test PRIVATE
  KOVRANE_TEST_CHILD="$<TARGET_FILE:kovrane_test_child>")

# The host tests run the real host program with the test connectors; those are defined in folders
# added later, so the link is made at the end of the configuration.
function(tesmo_bridge_client_host_tests)
  if(TARGET TesmoBridgeGetAffinityHost AND TARGET tesmo_bridge_test_connectors
     AND TARGET bridge_client_affinity_hosts_test)
    add_dependencies(bridge_client_affinity_hosts_test TesmoBridgeGetAffinityHost
                     tesmo_bridge_test_connectors)
    target_compile_definitions(bridge_client_affinity_hosts_test PRIVATE
      KOVRANE_HOST_PROGRAM="$<TARGET_FILE:TesmoBridgeGetAffinityHost>"
      KOVRANE_CONNECTOR_DIR="$<TARGET_FILE_DIR:TestEchoConnector>")
  endif()
  if(TARGET host_client_bench AND TARGET TesmoBridgeGetAffinityHost)
    add_dependencies(host_client_bench TesmoBridgeGetAffinityHost tesmo_bridge_test_connectors
                     kovrane_test_child)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tesmo_bridge_client_host_tests)
add_dependencies(bridge_client_affinity_hosts_test kovrane_test_child)
# The host tests run from a folder of their own: in bin/, the search for a host would fall back
# to the real one in the sub-folder "TesmoBridgeGetAffinityHost" where no host is meant to be found.
set_target_properties(bridge_client_affinity_hosts_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/client_host_tests INSTALL_RPATH "$ORIGIN/..")
target_compile_definitions(bridge_client_affinity_hosts_test PRIVATE
  KOVRANE_TEST_CHILD="$<TARGET_FILE:kovrane_test_child>")

# The registry's members for the host client and the search are compiled into the registry
# library, which then needs the client.
file(GLOB _client_registry_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/client/registry_src/*.cc)
target_sources(tesmo_bridge_registry PRIVATE ${_client_registry_sources})
target_link_libraries(tesmo_bridge_registry PUBLIC tesmo_bridge_client PRIVATE JsonCpp::JsonCpp)
