# Log analysis beside grep -c and lnav, in one run: loading a generated log of each
# main reading (MB/s on one core and peak RSS against the file size), and queries over
# two million entries. Run: build/bench/log_compare [megabytes, default 200].
if(TARGET korvidane_log)
  add_executable(log_compare ${CMAKE_CURRENT_LIST_DIR}/log_compare.cpp)
  target_include_directories(log_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(log_compare PRIVATE korvidane_log)
endif()
