# Parse rates of a recorded 10 MB Firmata stream and a 10 MB ReDedide stream, in one
# run: our codecs alone, our sessions reading the streams from a loopback TCP link,
# and beside them firmata-io (node) and a python3 line reader parsing the same files.
# Run: build/bench/firmata_compare
if(TARGET korvidane_io_firmata AND TARGET korvidane_io_rededide AND TARGET korvidane_comm_tcp)
  add_executable(firmata_compare ${CMAKE_CURRENT_LIST_DIR}/firmata_compare.cpp)
  target_include_directories(firmata_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(firmata_compare PRIVATE korvidane_io_firmata korvidane_io_rededide korvidane_comm_tcp)
  target_compile_definitions(firmata_compare PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
