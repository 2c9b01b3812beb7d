# The external-source road: registry members compiled into the registry library, over the
# outside libraries of the external-source graph.
file(GLOB _external_sources_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/external_sources/src/*.cc)
target_sources(tesmo_bridge_registry PRIVATE ${_external_sources_sources})
target_include_directories(tesmo_bridge_registry PUBLIC ${CMAKE_CURRENT_LIST_DIR}/external_sources/include)
target_link_libraries(tesmo_bridge_registry PUBLIC TesmoBridgeR02 TesmoBridgeAffinityDbR02)

kovrane_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/external_sources/tests PREFIX bridge_external_
              LIBS tesmo_bridge_registry SQLite::SQLite3)
target_link_libraries(bridge_external_external_source_program_test PRIVATE tesmo_program_runner)

# The host test runs the real host program with the graph connector, both defined in folders
# added later: the link is made at the end of the configuration.
function(tesmo_bridge_external_sources_host_tests)
  if(TARGET TesmoBridgeGetAffinityHost AND TARGET TestGraphConnector AND TARGET TestDiscloseConnector
     AND TARGET bridge_external_external_source_hosts_test)
    add_dependencies(bridge_external_external_source_hosts_test TesmoBridgeGetAffinityHost
                     TestGraphConnector TestDiscloseConnector)
    target_compile_definitions(bridge_external_external_source_hosts_test PRIVATE
      KOVRANE_HOST_PROGRAM="$<TARGET_FILE:TesmoBridgeGetAffinityHost>"
      KOVRANE_GRAPH_CONNECTOR="$<TARGET_FILE:TestGraphConnector>"
      KOVRANE_DISCLOSE_CONNECTOR="$<TARGET_FILE:TestDiscloseConnector>")
  endif()
  if(TARGET TesmoBridgeAssign AND TARGET TestGraphConnector
     AND TARGET bridge_external_external_source_program_test)
    add_dependencies(bridge_external_external_source_program_test TesmoBridgeAssign
                     TesmoBridgeGetAffinityHost TestGraphConnector)
    target_compile_definitions(bridge_external_external_source_program_test PRIVATE
      KOVRANE_ASSIGN_PROGRAM="$<TARGET_FILE:TesmoBridgeAssign>"
      KOVRANE_HOST_PROGRAM="$<TARGET_FILE:TesmoBridgeGetAffinityHost>"
      KOVRANE_GRAPH_CONNECTOR="$<TARGET_FILE:TestGraphConnector>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tesmo_bridge_external_sources_host_tests)
