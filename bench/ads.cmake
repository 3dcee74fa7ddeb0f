# ADS beside npm ads-client on loopback, in one run, against the ADS test device
# of tests/peers/ads: a poll of 500 DINT variables in the fewest reads the block
# limits allow, and ads-client reading the same blocks with one raw read each.
# Needs /usr/bin/python3, node and ads-client (tests/peers/node_modules or
# KV_NODE_MODULES). Run: build/bench/ads_compare [cycles].
if(TARGET korvidane_io_ads)
  add_executable(ads_compare ${CMAKE_CURRENT_LIST_DIR}/ads_compare.cpp)
  target_include_directories(ads_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(ads_compare PRIVATE korvidane_io_ads korvidane_comm_tcp)
  target_compile_definitions(ads_compare PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
