# Capture throughput beside a plain read of the same socat source, and History's
# load of a log set beside grep -c with a cursor move over its entries, in one run.
# Run: build/bench/capture_compare [capture megabytes, default 50] [history megabytes, default 200].
if(TARGET korvidane_io_capture AND TARGET korvidane_io_history)
  add_executable(capture_compare ${CMAKE_CURRENT_LIST_DIR}/capture_compare.cpp)
  target_include_directories(capture_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(capture_compare PRIVATE korvidane_io_capture korvidane_io_history korvidane_comm_tcp)
endif()
