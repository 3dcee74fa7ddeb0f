# S7 Plus beside a Python client on loopback, in one run: a poll of 20
# variables over TLS 1.3 against the test controller (tests/peers/s7plus), our
# session against a lean Python ssl-module reader of the same requests.
# Run: build/bench/s7plus_compare [polls] [variables].
if(TARGET korvidane_io_siemens_plus)
  add_executable(s7plus_compare ${CMAKE_CURRENT_LIST_DIR}/s7plus_compare.cpp)
  target_include_directories(s7plus_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(s7plus_compare PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(s7plus_compare PRIVATE korvidane_io_siemens_plus korvidane_comm_tcp Threads::Threads)
endif()
