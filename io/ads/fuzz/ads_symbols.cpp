// The two readers of a controller's symbols: an uploaded symbol table (first
// byte even) and a TwinCAT .tpy file (first byte odd); the rest is the table or
// the file. Both end in the variables the loaders hand over.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "io/ads/loaders.hpp"
#include "io/ads/symbols.hpp"

using namespace korvidane::io::ads;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<AdsSymbol> symbols;
  if ((data[0] & 1) == 0) {
    symbols = parse_symbol_table(rest);
    // Every entry is at least its 30-byte head.
    if (symbols.size() > rest.size() / 30) std::abort();
  } else {
    auto parsed = parse_tpy(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!parsed) return 0;
    symbols = std::move(*parsed);
  }
  const auto vars = symbols_to_variables(symbols, {"Inputs", "Outputs", "Other"});
  if (vars.size() > symbols.size()) std::abort();
  return 0;
}
