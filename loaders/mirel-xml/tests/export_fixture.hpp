#pragma once
// Small Mirel exports written by the tests: data sets as XML text, zip archives
// of them, and a scratch folder removed at the end.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvidane::loaders::mirel::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool stored = false;  // no compression (its bytes can then be damaged in place)
};

// A scratch folder under the system's temporary folder, removed on destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const;
  std::string zip(const std::string& name, const std::vector<ZipEntry>& entries) const;

 private:
  std::filesystem::path dir_;
};

// A data set: <name>…rows…</name> with an XML declaration.
std::string data_set(const std::string& name, const std::string& rows);
// A row element with its columns, e.g. row("ModiconPoint", {{"Designation","P1"}}).
std::string row(const std::string& element, const std::vector<std::pair<std::string, std::string>>& columns,
                const std::string& children = "");

// An export with Modicon points, simulated S7 points, a block algorithm and
// language texts, used by the combiner and command tests.
std::string modicon_config();
std::string sim_config();
std::string pnt_config();

}  // namespace korvidane::loaders::mirel::test
