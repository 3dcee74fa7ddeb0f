# The host under load, through the real binary and its bridge: see
# bench/host_load.py. The minimal blocking ping-pong gives the physical limit.
enable_language(C)
add_executable(kv_pingpong ${CMAKE_CURRENT_LIST_DIR}/pingpong.c)
set_target_properties(kv_pingpong PROPERTIES OUTPUT_NAME pingpong)
find_package(Threads REQUIRED)
target_link_libraries(kv_pingpong PRIVATE Threads::Threads)
