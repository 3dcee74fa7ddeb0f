# Snapshots and playback, in one run: taking a snapshot of 10,000 variables and
# a diff of two such through the command bodies on a real runtime store, the
# diff beside jq computing the same rows from the export document; playback of a
# recording with 1,000 changes a second, its schedule error beside a bare
# steady-timer loop with the same deadlines. Run: build/bench/snapshot_bench.
if(TARGET korvidane_host_modules)
  add_executable(snapshot_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_bench.cpp)
  target_include_directories(snapshot_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(snapshot_bench PRIVATE korvidane_host_modules)
endif()
