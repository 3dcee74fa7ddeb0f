# The OPC UA client beside node-opcua's client against node-opcua's server, in
# one run: one Read of 1,000 nodes and 100 Write calls each.
# Run: build/bench/opcua_compare [rounds].
if(TARGET korvidane_io_opc_ua)
  add_executable(opcua_compare ${CMAKE_CURRENT_LIST_DIR}/opcua_compare.cpp)
  target_include_directories(opcua_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(opcua_compare PRIVATE korvidane_io_opc_ua korvidane_comm_tcp)
  target_compile_definitions(opcua_compare PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
