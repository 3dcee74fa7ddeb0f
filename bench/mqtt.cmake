# MQTT: messages per second through our simulated broker beside mosquitto, in one
# run, with the same MQTT.js clients (one publisher, eight subscribers) driving both.
# Run: bench/mqtt_compare.py build/bench/mqtt_broker
if(TARGET korvidane_io_mqtt AND TARGET korvidane_comm_tcp)
  add_executable(mqtt_broker ${CMAKE_CURRENT_LIST_DIR}/mqtt_broker_main.cpp)
  target_include_directories(mqtt_broker PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(mqtt_broker PRIVATE korvidane_io_mqtt korvidane_comm_tcp)
endif()
