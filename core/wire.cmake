# Reading and writing wire bytes: the bounds-checked reader, the writer and the
# receive buffer that every codec uses.
kv_library(core_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  DEPS fmt::fmt)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_wire)

kv_test(core_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wire/wire_test.cpp
  DEPS korvidane_core_wire
  LABELS core)
