# The soak of every simulated server and the MCP endpoint through the korvidane
# binary: bench/soak/soak.py BUILD_DIR (see its header for the settings). The
# Modbus side's well-behaved clients are libmodbus, built here.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KV_SOAK_LIBMODBUS IMPORTED_TARGET libmodbus)
endif()
if(KV_SOAK_LIBMODBUS_FOUND)
  enable_language(C)
  find_package(Threads REQUIRED)
  add_executable(soak_modbus_client ${CMAKE_CURRENT_LIST_DIR}/soak/modbus_client.c)
  target_link_libraries(soak_modbus_client PRIVATE PkgConfig::KV_SOAK_LIBMODBUS Threads::Threads m)
endif()
