#pragma once
// The variables both Barcode targets use: two bound to codes, one showing every
// code.
#include <string>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::barcode::fuzz_vars {

inline std::vector<core::Variable> scanner_variables() {
  std::vector<core::Variable> vars(3);
  vars[0].name = "pallet";
  vars[0].parameters["BarcodeMatch"] = " 4006381333931 ";
  vars[1].name = "umlaut";
  vars[1].parameters["BarcodeMatch"] = "Gr\xC3\xBC\xC3\x9F";
  vars[2].name = "last";
  vars[2].write = true;
  return vars;
}

}  // namespace korvidane::io::barcode::fuzz_vars
