#pragma once
// The Barcode driver's descriptor and factory.

#include "core/io.hpp"

namespace korvidane::io::barcode {

// "Barcode": Field, "io.barcode.settings", the BarcodeMatch address field; the reader
// transports and the two server transports of the simulated scanner.
core::IoDescriptor barcode_descriptor();

class SystemBarcodeFactory final : public core::IoFactory {
 public:
  SystemBarcodeFactory() : core::IoFactory(barcode_descriptor()) {}

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

}  // namespace korvidane::io::barcode
