# The Tessel client beside Mono's WCF on loopback, in one run: binary XML decode
# (and our encode) of a recorded 1 MB GetBlockData reply, and GetBlockData read
# cycles of 1,000 parameters against the Mono service beside Mono's own client.
# Run: build/bench/tessel_compare.
if(TARGET korvidane_io_tessel AND TARGET kv_tessel_service_peer)
  add_executable(tessel_compare ${CMAKE_CURRENT_LIST_DIR}/tessel_compare.cpp)
  target_include_directories(tessel_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tessel_compare PRIVATE korvidane_io_tessel)
  target_compile_definitions(tessel_compare PRIVATE KV_TESSEL_PEER_DIR="${CMAKE_BINARY_DIR}/peers/tessel")
  add_dependencies(tessel_compare kv_tessel_service_peer kv_tessel_nbfx_peer kv_tessel_bench_client)
endif()
