# Reading files named by users or found in the host's folders: regular files only,
# opened without blocking, bounded in size.
kv_library(core_files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp ${CMAKE_CURRENT_LIST_DIR}/folder_sync.cpp
  DEPS fmt::fmt)
set_property(GLOBAL APPEND PROPERTY KV_CORE_PARTS korvidane_core_files)

kv_test(core_files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/files/regular_file_test.cpp
  DEPS korvidane_core_files
  LABELS core)
