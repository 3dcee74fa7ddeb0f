/*
 * Builds small Mirel exports for the loader tests and puts them on disk in a temporary directory
 * that lives as long as its Scratch object. The text helpers nest: row makes one element with its
 * columns and child rows, data_set wraps rows in a root element, and the three config functions
 * use both to make complete documents. A test then hands those strings to Scratch, as a plain file
 * or as zip entries, and passes the returned path to a loader. The three documents share point and
 * machine names, so changing one can alter what the tests expect of the others.
 */
#include "loaders/mirel-xml/tests/export_fixture.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <zip.h>

namespace korvidane::loaders::mirel::test {

// Two random numbers in the name keep test processes that run side by side out of each other's
// files.
Scratch::Scratch() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("kv-mirel-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}

// Takes the error code form so that a failed removal does not throw from a destructor. Paths
// handed out earlier are dead after this.
Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Binary mode keeps line ends as given. An existing file of the same name is replaced, which lets
// a test reuse one name in a loop. The stream closes on return, so the caller finds the bytes on
// disk.
std::string Scratch::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(dir_ / name, std::ios::binary);
  out << bytes;
  return path(name);
}

std::string Scratch::zip(const std::string& name, const std::vector<ZipEntry>& entries) const {
  int err = 0;
  std::string file = path(name);
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the
    // archive is closed, so the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    // An entry can be stored or deflated, so that both ways of reading it can be tested.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  // The archive is written here and not by the calls above, so this result is the one that tells
  // whether the file exists.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return file;
}

// The data set's name becomes the root element. Rows go in as they are, already marked up.
std::string data_set(const std::string& name, const std::string& rows) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + name + ">\n" + rows + "</" + name + ">\n";
}

// Columns become child elements in the order given, followed by the nested rows. Values are not
// escaped, so an ampersand or a less-than sign must be passed as an entity.
std::string row(const std::string& element, const std::vector<std::pair<std::string, std::string>>& columns,
                const std::string& children) {
  std::string out = "  <" + element + ">";
  for (const auto& [k, v] : columns) out += "<" + k + ">" + v + "</" + k + ">";
  return out + children + "</" + element + ">\n";
}

// Each point covers a case: P1 has a padded name and a parameter block, P2 an output type that
// makes no variable, P7 a mix of Modbus and S7 types, and P8 only a single parameter word. PLC2
// has no IP address.
std::string modicon_config() {
  return data_set("Harth.Tessel.Modicon.Config",
                  row("ModiconPLC", {{"Designation", "PLC1"}, {"IPAddressA", "10.0.0.5"}}) +
                      row("ModiconPLC", {{"Designation", "PLC2"}}) +
                      // Modbus columns and S7 columns side by side, as the export has them.
                      row("ModiconPoint", {{"Designation", " P1 "},
                                           {"PLC", "PLC1"},
                                           {"InputType", "HOLDINGREGMSW16"},
                                           {"InpAddr", "%MW101"},
                                           {"OutputType1", "HRVALANAREAL"},
                                           {"OutAddr1", "10"},
                                           {"OutputType2", "HOLDINGREGMSW32"},
                                           {"OutAddr2", "0"},
                                           {"ParameterType", "HRPARAMBLOCK"},
                                           {"PrmAddr", "201"}}) +
                      row("ModiconPoint", {{"Designation", "P2"},
                                           {"PLC", "PLC2"},
                                           {"InputType", "HOLDINGREGMSW16"},
                                           {"InpAddr", "%MW7"},
                                           {"OutputType1", "COIL"},
                                           {"OutAddr1", "5"},
                                           {"ParameterType", "HOLDINGREGMSW16"},
                                           {"PrmAddr", "%MW9"}}) +
                      row("ModiconPoint", {{"Designation", "P7"},
                                           {"PLC", "PLC1"},
                                           {"InputType", "SIMS7DBMSW16"},
                                           {"InputBlock", "20"},
                                           {"InputWord", "4"},
                                           {"InputBit", "0"},
                                           {"OutputType1", "HOLDINGREGMSW16"},
                                           {"OutputBlock1", "21"},
                                           {"OutputType2", "SIMS7DBMSW16"},
                                           {"OutputBlock2", "22"},
                                           {"OutputWord2", "6"},
                                           {"ParameterType", "SIMS7DBBLOCK"},
                                           {"ParameterBlock", "30"},
                                           {"ParameterWord", "100"}}) +
                      row("ModiconPoint", {{"Designation", "P8"},
                                           {"PLC", "PLC1"},
                                           {"ParameterType", "SIMS7DBMSW16"},
                                           {"ParameterBlock", "31"},
                                           {"ParameterWord", "8"}}));
}

// The points stand in another order than in the Modicon data set, P8 before P7, and P9 has no row
// there. This lets a test tell which data set decides the order and the content of the result.
std::string sim_config() {
  return data_set("Harth.Tessel.Sim.Config", row("PLC", {{"Designation", "S7A"}, {"IPAddressA", "192.168.0.7"}}) +
                                                 row("Point", {{"Designation", "P8"}, {"PLC", "S7A"}}) +
                                                 row("Point", {{"Designation", "P7"}, {"PLC", "S7A"}}) +
                                                 row("Point", {{"Designation", "P9"}, {"PLC", "S7A"}}));
}

std::string pnt_config() {
  // One address row per driver; a parameter can have several, none, or one for a single driver.
  auto address = [](std::string io, std::string offset, std::string bit) {
    return row("BlockAlgoAddress", {{"IoSystem", io}, {"ReadOffset", offset}, {"ReadBitNo", bit}});
  };
  auto param = [](std::vector<std::pair<std::string, std::string>> cols, std::string addresses) {
    return row("BlockAlgoParameter", cols, addresses);
  };
  // The address rows decide who sees a parameter: GAIN has both drivers, MODE and FLAG only SIM,
  // ONLY_MB only Modicon, and NOADDR none, which keeps it for both at offset 0. GAIN and FLAG
  // share SIM offset 4 and differ by bit, so sorting by offset alone would leave them in the wrong
  // order.
  std::string pid =
      param({{"ParameterKey", "GAIN"},
             {"ParameterNameId", "TXT_GAIN"},
             {"UnitId", "U_PCT"},
             {"GroupingText", "Tuning"},
             {"Type", "4"},
             {"Size", "32"},
             {"WriteAccess", "1"},
             {"Format", "2"},
             {"SortOrderNo", "5"}},
            address("Modicon", "3", "0") + address("SIM", "4", "1")) +
      param({{"ParameterKey", "MODE"}, {"UnitId", "rpm"}, {"Type", "2"}, {"Size", "16"}}, address("SIM", "2", "0")) +
      param({{"ParameterKey", "ONLY_MB"}, {"Type", "1"}, {"Size", "32"}}, address("Modicon", "6", "0")) +
      param({{"ParameterKey", "FLAG"}, {"Type", "10"}, {"Size", "1"}}, address("SIM", "4", "0")) +
      param({{"ParameterKey", "NOADDR"}, {"Type", "7"}, {"Size", "16"}}, "");
  // A point finds its parameters through a chain: Entity P1 names PT_PID, that point type names
  // PID2, and PID2 is the algorithm's Name "PID" joined with its Version "2". The Language rows
  // turn TXT_GAIN into "Gain" and U_PCT into "%"; "rpm" has no row and is used as it stands.
  return data_set("Harth.Tessel.Pnt.Config",
                  row("Entity", {{"Designation", "P1"}, {"PointTypeId", "PT_PID"}}) +
                      row("Entity", {{"Designation", "P7"}, {"PointTypeId", "PT_PID"}}) +
                      row("PointType", {{"Designation", "PT_PID"}, {"BlockAlgId", "PID2"}}) +
                      row("BlockAlgo", {{"Name", "PID"}, {"Version", "2"}}, pid) +
                      row("Language", {{"Designation", "TXT_GAIN"}, {"LanguageText", "Gain"}}) +
                      row("Language", {{"Designation", "U_PCT"}, {"LanguageText", "%"}}));
}

}  // namespace korvidane::loaders::mirel::test
