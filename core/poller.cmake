# Request splitter and variable poller (with its writes and memory view), the
# event cache of event-driven sessions, and the signal generator's evaluation.
kv_library(core_signal
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_eval.cpp
  DEPS korvidane_core_records)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_signal)

# The splitter is templates over each driver's protocol type.
add_library(korvidane_core_split INTERFACE)
target_include_directories(korvidane_core_split INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(korvidane_core_split INTERFACE korvidane_core_decoders)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_split)

kv_library(core_poller
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/poller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_pump.cpp
  DEPS korvidane_core_split korvidane_core_decoders korvidane_core_io korvidane_core_records fmt::fmt)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_poller)

kv_test(core_poller
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/poller/split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/poller/poller_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/poller/write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/poller/event_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/poller/event_pump_test.cpp
  DEPS korvidane_core_poller korvidane_asio
  LABELS "core;poller")

kv_test(core_signal
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/poller/signal_test.cpp
  DEPS korvidane_core_signal
  LABELS "core;poller;signal")
