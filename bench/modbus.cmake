# Modbus against libmodbus on loopback, in one run: requests per second of the
# simulated server and of libmodbus' server under the same libmodbus client, and
# one poll cycle of 50 register blocks of the pipelined client and of a libmodbus
# client against the same libmodbus server. Run: build/bench/modbus_compare.
if(TARGET korvidane_io_modbus AND TARGET kv_libmodbus_bench_client)
  add_executable(modbus_compare ${CMAKE_CURRENT_LIST_DIR}/modbus_compare.cpp)
  target_include_directories(modbus_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(modbus_compare PRIVATE korvidane_io_modbus korvidane_comm_tcp)
  target_compile_definitions(modbus_compare PRIVATE KV_MODBUS_PEER_DIR="${CMAKE_BINARY_DIR}/peers/modbus")
  add_dependencies(modbus_compare kv_libmodbus_bench_client kv_libmodbus_random_test_server)
endif()

kv_bench(modbus_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_codec_bench.cpp DEPS korvidane_io_modbus)
