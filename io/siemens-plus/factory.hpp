#pragma once
// The S7 Plus driver's descriptor and settings object.

#include <filesystem>

#include "core/io.hpp"

namespace korvidane::io::siemens_plus {

/// "Siemens S7 Plus": Plc, "io.siemensplus.settings", over TcpClient only.
core::IoDescriptor s7plus_descriptor();

class SystemSiemensPlusFactory final : public core::IoFactory {
 public:
  /// `data_dir`: the per-user data folder that holds the certificate pin file;
  /// without one, sessions are refused (no certificate could be pinned).
  explicit SystemSiemensPlusFactory(std::filesystem::path data_dir = {});

  std::unique_ptr<core::IoSystem> create() const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;

 private:
  std::filesystem::path data_dir_;
};

/// The settings object with the driver's defaults.
class SystemSiemensPlus final : public core::DescribedSystem {
 public:
  SystemSiemensPlus();
};

}  // namespace korvidane::io::siemens_plus
