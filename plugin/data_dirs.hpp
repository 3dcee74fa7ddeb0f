#pragma once
// Where the host keeps its files: the data folder, its connection folder and its
// runtime folder (chosen by host/data_dir.hpp).

#include <filesystem>

namespace korvidane::host {

struct DataDirs {
  std::filesystem::path data;         // the per-user data folder (key file, trust stores)
  std::filesystem::path connections;  // one JSON file per stored connection
  std::filesystem::path runtime;      // one JSON file per runtime namespace
};

}  // namespace korvidane::host
