# The affinity-database road and the subtree pass: registry members compiled into the registry
# library, which then needs the affinity database.
file(GLOB _roads_registry_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/roads/src/*.cc)
target_sources(tesmo_bridge_registry PRIVATE ${_roads_registry_sources})
target_include_directories(tesmo_bridge_registry PUBLIC ${CMAKE_CURRENT_LIST_DIR}/roads/include)
target_link_libraries(tesmo_bridge_registry PUBLIC TesmoBridgeAffinityDbR02 PRIVATE SQLite::SQLite3)

kovrane_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/roads/tests PREFIX bridge_roads_
              LIBS tesmo_bridge_registry SQLite::SQLite3)
target_link_libraries(bridge_roads_assign_affinity_road_test PRIVATE tesmo_program_runner)
file(GLOB _roads_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/roads/tests/*_test.cc)
foreach(_src ${_roads_tests})
  get_filename_component(_name ${_src} NAME_WE)
  target_include_directories(bridge_roads_${_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
endforeach()

# The host tests run the real host program (and the program) with the test connectors, defined
# in folders added later: the link is made at the end of the configuration.
function(tesmo_bridge_roads_host_tests)
  if(TARGET TesmoBridgeGetAffinityHost AND TARGET tesmo_bridge_test_connectors
     AND TARGET TestAffinityDbConnector AND TARGET bridge_roads_affinity_db_road_host_test)
    add_dependencies(bridge_roads_affinity_db_road_host_test TesmoBridgeGetAffinityHost
                     tesmo_bridge_test_connectors TestAffinityDbConnector)
    target_compile_definitions(bridge_roads_affinity_db_road_host_test PRIVATE
      KOVRANE_HOST_PROGRAM="$<TARGET_FILE:TesmoBridgeGetAffinityHost>"
      KOVRANE_CONNECTOR_DIR="$<TARGET_FILE_DIR:TestDiscloseConnector>"
      KOVRANE_AFFINITY_CONNECTOR="$<TARGET_FILE:TestAffinityDbConnector>")
  endif()
  if(TARGET TesmoBridgeAssign AND TARGET TestAffinityDbConnector AND TARGET TestFailingDiscloseConnector
     AND TARGET bridge_roads_assign_affinity_road_test)
    add_dependencies(bridge_roads_assign_affinity_road_test TesmoBridgeAssign TesmoBridgeGetAffinityHost
                     TestAffinityDbConnector TestFailingDiscloseConnector)
    target_compile_definitions(bridge_roads_assign_affinity_road_test PRIVATE
      KOVRANE_ASSIGN_PROGRAM="$<TARGET_FILE:TesmoBridgeAssign>"
      KOVRANE_AFFINITY_CONNECTOR="$<TARGET_FILE:TestAffinityDbConnector>"
      KOVRANE_FAILING_CONNECTOR="$<TARGET_FILE:TestFailingDiscloseConnector>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tesmo_bridge_roads_host_tests)
