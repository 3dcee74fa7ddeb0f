# Driver and transport interfaces with the registry lookups (core_io), and the
# session engine with its write queue and clock (core_engine).
kv_library(core_io
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/blocking_work.cpp
    ${CMAKE_CURRENT_LIST_DIR}/comm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/datagram.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deadline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/long_task.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop_signal.cpp
  DEPS korvidane_core_records korvidane_asio fmt::fmt)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_io)

kv_library(core_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/write_queue.cpp
  DEPS korvidane_core_io korvidane_core_signal)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_engine)
# g++ 12 pairs Asio's coroutine frame operator new/delete wrongly once the
# racing helpers are inlined and warns about a mismatch that is not there.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/session_engine.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)

kv_test(core_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/session_engine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/gate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/io_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine/setting_test.cpp
  DEPS korvidane_core_engine
  LABELS "core;engine"
  TIMEOUT 120)
