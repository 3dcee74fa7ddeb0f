# libmodbus' example programs, built from the copies libmodbus-dev ships with the
# listening or connecting port taken from the environment (KV_MODBUS_PORT; a
# server given 0 listens where the system says and prints "LISTENING <port>"),
# plus the small libmodbus client the benchmarks drive.
pkg_check_modules(LIBMODBUS IMPORTED_TARGET libmodbus)
set(KV_LIBMODBUS_EXAMPLES /usr/share/doc/libmodbus-dev/examples)
if(NOT LIBMODBUS_FOUND OR NOT EXISTS ${KV_LIBMODBUS_EXAMPLES}/unit-test-server.c)
  message(STATUS "libmodbus or its examples missing: Modbus peer programs not built")
  return()
endif()
enable_language(C)

function(kv_libmodbus_example name)
  file(READ ${KV_LIBMODBUS_EXAMPLES}/${name}.c _src)
  string(REPLACE "modbus_new_tcp(\"127.0.0.1\", 1502)"
                 "modbus_new_tcp(\"127.0.0.1\", atoi(getenv(\"KV_MODBUS_PORT\")))" _src "${_src}")
  # The random client prints every frame in debug mode; keep the test log short.
  string(REPLACE "modbus_set_debug(ctx, TRUE);" "modbus_set_debug(ctx, FALSE);" _src "${_src}")
  # The many-clients server takes as many clients as the benchmarks bring at once.
  string(REPLACE "#define NB_CONNECTION    5" "#define NB_CONNECTION    64" _src "${_src}")
  string(REGEX REPLACE "= modbus_tcp_listen\\(ctx, ([A-Z_0-9]+)\\);" "= kv_listen(ctx, \\1);" _src "${_src}")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/libmodbus/${name}.c)
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/libmodbus_listen.h _listen)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/libmodbus_listen.h)
  file(WRITE ${_out}.tmp "#include <stdlib.h>\n${_listen}\n${_src}")
  configure_file(${_out}.tmp ${_out} COPYONLY)
  string(REPLACE "-" "_" _target "kv_libmodbus_${name}")
  add_executable(${_target} ${_out})
  target_include_directories(${_target} PRIVATE ${KV_LIBMODBUS_EXAMPLES})
  target_link_libraries(${_target} PRIVATE PkgConfig::LIBMODBUS)
  set_target_properties(${_target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/peers/modbus)
endfunction()

kv_libmodbus_example(unit-test-server)
kv_libmodbus_example(random-test-client)
kv_libmodbus_example(random-test-server)
kv_libmodbus_example(bandwidth-server-many-up)

add_executable(kv_libmodbus_bench_client ${CMAKE_CURRENT_LIST_DIR}/libmodbus_bench_client.c)
target_link_libraries(kv_libmodbus_bench_client PRIVATE PkgConfig::LIBMODBUS)
set_target_properties(kv_libmodbus_bench_client PROPERTIES OUTPUT_NAME libmodbus-bench-client
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/peers/modbus)

set(KV_MODBUS_PEER_TARGETS kv_libmodbus_unit_test_server kv_libmodbus_random_test_client
    kv_libmodbus_random_test_server kv_libmodbus_bandwidth_server_many_up kv_libmodbus_bench_client)

add_executable(kv_libmodbus_write_logger ${CMAKE_CURRENT_LIST_DIR}/libmodbus_write_logger.c)
target_link_libraries(kv_libmodbus_write_logger PRIVATE PkgConfig::LIBMODBUS)
set_target_properties(kv_libmodbus_write_logger PROPERTIES OUTPUT_NAME libmodbus-write-logger
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/peers/modbus)
list(APPEND KV_MODBUS_PEER_TARGETS kv_libmodbus_write_logger)
