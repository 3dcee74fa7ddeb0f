# The records of the core data model and their JSON forms.
kv_library(core_records
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/variable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signal_program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kpi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/field_descriptor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_config.cpp
  DEPS nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_records)

file(GLOB _kv_records_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/records/*.cpp)
if(_kv_records_tests)
  kv_test(core_records SOURCES ${_kv_records_tests} DEPS korvidane_core_records LABELS core)
endif()
