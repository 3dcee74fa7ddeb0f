# CLX beside st-ethernet-ip, in one run: a poll cycle of 200 tags batched in
# Multiple Service Packets against the simulated controller on 127.0.0.1:44818,
# by our session and by st-ethernet-ip's tag group. Run: build/bench/clx_compare.
if(TARGET korvidane_io_clx)
  add_executable(clx_compare ${CMAKE_CURRENT_LIST_DIR}/clx_compare.cpp)
  target_include_directories(clx_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(clx_compare PRIVATE korvidane_io_clx korvidane_comm_tcp)
  target_compile_definitions(clx_compare PRIVATE KV_CLX_PEER_DIR="${PROJECT_SOURCE_DIR}/tests/peers/clx")
endif()
