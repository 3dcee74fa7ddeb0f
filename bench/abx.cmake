# ABx beside Modbus on loopback, in one run: time per block of a 20-block poll
# cycle of the ABx client over CSP against the simulated PLC, and of the Modbus
# client against the simulated Modbus server. Run: build/bench/abx_compare.
if(TARGET korvidane_io_abx AND TARGET korvidane_io_modbus)
  add_executable(abx_compare ${CMAKE_CURRENT_LIST_DIR}/abx_compare.cpp)
  target_include_directories(abx_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(abx_compare PRIVATE korvidane_io_abx korvidane_io_modbus korvidane_comm_tcp)
endif()
