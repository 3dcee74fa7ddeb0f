# Value decoders: controller bytes to values and back, and the registry of all 45.
kv_library(core_decoders
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decoded_value.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_fixed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder_variable.cpp
  DEPS korvidane_core_records nlohmann_json::nlohmann_json)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_decoders)

kv_test(core_decoders
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoders/golden_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoders/decoder_test.cpp
  DEPS korvidane_core_decoders
  LABELS "core;decoders")
