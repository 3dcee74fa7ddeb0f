# Loading a generated Mirel export of 50,000 points (a zip of three data sets)
# through the Modbus loader: set_file, machines, points and the variables of
# every point; wall time and the loading process's peak RSS, beside Python's
# zipfile and ElementTree walking the same rows. Run: build/bench/loaders_compare.
if(TARGET korvidane_loaders_mirel_xml)
  add_executable(loaders_compare ${CMAKE_CURRENT_LIST_DIR}/loaders_compare.cpp)
  target_include_directories(loaders_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(loaders_compare PRIVATE korvidane_loaders_mirel_xml)
endif()
