# A poll cycle of the memory-image poller over an in-memory transport.
kv_bench(poller SOURCES ${CMAKE_CURRENT_LIST_DIR}/poller_bench.cpp DEPS korvidane_core_poller)
