# Boost.Asio compiled once for the whole program.
kv_library(asio SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp DEPS Boost::headers Threads::Threads)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_asio)
