# Decode and encode of every value decoder, and the registry lookup.
kv_bench(decoders SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoders_bench.cpp DEPS korvidane_core_decoders)
