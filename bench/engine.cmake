# The session engine's own cost per cycle, and request/reply over the in-memory pipe.
kv_bench(engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp DEPS korvidane_core_engine korvidane_comm_virtual)
