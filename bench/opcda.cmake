# The OPC DA client's RPC layer beside impacket's DCE/RPC client, in one run
# against the same samba-dcerpcd on loopback: signed NetrShareEnum calls per
# second after an NTLM bind at packet integrity. Needs root (a test user is
# made and removed) and Samba. Run: build/bench/opcda_compare [calls].
if(TARGET korvidane_io_opc_da)
  add_executable(opcda_compare ${CMAKE_CURRENT_LIST_DIR}/opcda_compare.cpp)
  target_include_directories(opcda_compare PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(opcda_compare PRIVATE korvidane_io_opc_da)
  target_compile_definitions(opcda_compare PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
