# The external-source road: registry members compiled into the registry library, over the
# outside libraries of the external-source graph.
file(GLOB _external_sources_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/external_sources/src/*.cc)
target_sources(tesmo_bridge_registry PRIVATE ${_external_sources_sources})
target_include_directories(tesmo_bridge_registry PUBLIC ${CMAKE_CURRENT_LIST_DIR}/external_sources/include)
target_link_libraries(tesmo_bridge_registry PUBLIC TesmoBridgeR02 TesmoBridgeAffinityDbR02)

kovrane_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/external_sources/tests PREFIX bridge_external_
              LIBS tesmo_bridge_registry)
