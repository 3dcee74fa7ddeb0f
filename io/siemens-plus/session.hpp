#pragma once
// The live S7 Plus session: every poll reads all variables with
// GetMultiVariables, writes go out with SetMultiVariables, typed after the
// value last read for each variable.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/io.hpp"
#include "io/siemens-plus/connection.hpp"

namespace korvidane::io::siemens_plus {

// The scalar of `type` for a JSON value written by the user. Numbers, numeric
// text and booleans are taken; numbers beyond the type's range saturate.
// Text types take any JSON value (a string as it is, others in their JSON
// form). Anything else fails with "cannot build write value of type …".
std::expected<S7pScalar, S7pError> build_write_scalar(EDataType type, const core::JsonValue& value);

class SiemensPlusSession final : public core::ProtocolSession {
 public:
  SiemensPlusSession(std::unique_ptr<PlusConnection> connection, std::vector<PlusVariable> variables);

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  boost::asio::awaitable<std::vector<core::PollValue>> poll() override;
  boost::asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override;
  bool is_ok() const override { return connection_->is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }
  std::vector<core::LeftOutVariable> left_out() const override { return left_out_; }

  const PlusConnection& connection() const { return *connection_; }

 private:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  std::unique_ptr<PlusConnection> connection_;
  std::vector<core::SharedName> names_;
  std::vector<S7pItemAddress> addresses_;  // of the variables that have one
  std::vector<std::size_t> slot_of_;        // per variable: its index in addresses_, or kNoSlot
  std::vector<core::LeftOutVariable> left_out_;
  std::unordered_map<std::string, std::size_t> index_by_name_;  // the variable's index
  std::unordered_map<std::string, EDataType> type_by_name_;
  core::PollStats stats_;
};

}  // namespace korvidane::io::siemens_plus
