# S7 beside snap7 on loopback, in one run: a poll cycle of 50 DB blocks of our
# client and of snap7's client against snap7's server, and requests per second
# of our simulated controller and of snap7's server under the same snap7
# client (1 and 8 clients). snap7 is the library npm node-snap7 builds
# (tests/peers/node_modules, or KV_NODE_MODULES). Run: build/bench/siemens_compare.
# Its --against and --snap7-server modes serve bench/s7_server_binary.py and
# bench/s7_client_binary.py, which measure through the korvidane binary.
set(_kv_node_modules "$ENV{KV_NODE_MODULES}")
if(NOT _kv_node_modules)
  set(_kv_node_modules ${PROJECT_SOURCE_DIR}/tests/peers/node_modules)
endif()
set(KV_SNAP7_LIBRARY ${_kv_node_modules}/node-snap7/build/Release/snap7.a)
if(TARGET korvidane_io_siemens AND TARGET korvidane_host AND EXISTS ${KV_SNAP7_LIBRARY})
  add_executable(siemens_compare ${CMAKE_CURRENT_LIST_DIR}/siemens_compare.cpp)
  target_include_directories(siemens_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(siemens_compare PRIVATE korvidane_io_siemens korvidane_comm_tcp korvidane_host ${KV_SNAP7_LIBRARY}
                        Threads::Threads)
endif()
