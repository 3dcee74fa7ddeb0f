# The Mono peers of the Tessel tests, compiled with mcs into build/peers/tessel
# when Mono is installed (scripts/setup installs it).
# Included by each Tessel module that runs them; the targets are made once.
if(TARGET kv_tessel_service_peer)
  set(KV_TESSEL_PEER_TARGETS kv_tessel_nbfx_peer kv_tessel_service_peer)
  return()
endif()
find_program(KV_MCS mcs)
find_program(KV_MONO mono)
set(KV_TESSEL_PEER_TARGETS "")
if(KV_MCS AND KV_MONO)
  set(_dir ${CMAKE_BINARY_DIR}/peers/tessel)
  set(_src ${PROJECT_SOURCE_DIR}/tests/peers/tessel)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(OUTPUT ${_dir}/NbfxPeer.exe
    COMMAND ${KV_MCS} -nologo -r:System.Runtime.Serialization.dll -r:System.Xml.dll ${_src}/NbfxPeer.cs -out:${_dir}/NbfxPeer.exe
    DEPENDS ${_src}/NbfxPeer.cs VERBATIM)
  add_custom_target(kv_tessel_nbfx_peer DEPENDS ${_dir}/NbfxPeer.exe)
  add_custom_command(OUTPUT ${_dir}/TesselService.exe
    COMMAND ${KV_MCS} -nologo -r:System.ServiceModel.dll -r:System.Runtime.Serialization.dll -r:System.Xml.dll
            ${_src}/TesselService.cs -out:${_dir}/TesselService.exe
    DEPENDS ${_src}/TesselService.cs VERBATIM)
  add_custom_target(kv_tessel_service_peer DEPENDS ${_dir}/TesselService.exe)
  add_custom_command(OUTPUT ${_dir}/BenchClient.exe
    COMMAND ${KV_MCS} -nologo -r:System.ServiceModel.dll -r:System.Runtime.Serialization.dll -r:System.Xml.dll
            ${_src}/BenchClient.cs -out:${_dir}/BenchClient.exe
    DEPENDS ${_src}/BenchClient.cs VERBATIM)
  add_custom_target(kv_tessel_bench_client DEPENDS ${_dir}/BenchClient.exe)
  list(APPEND KV_TESSEL_PEER_TARGETS kv_tessel_nbfx_peer kv_tessel_service_peer)
endif()
