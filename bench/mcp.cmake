# The MCP server beside the MCP SDK's own Streamable HTTP server, in one run:
# tools/call read_variable requests per second with 1 and 8 clients.
# Run: bench/mcp_compare.py build
add_executable(mcp_load ${CMAKE_CURRENT_LIST_DIR}/mcp_load.c)
target_link_libraries(mcp_load PRIVATE Threads::Threads)
