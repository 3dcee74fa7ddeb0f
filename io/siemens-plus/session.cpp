/*
 * Turns a list of configured variables into one grouped read per poll, and user-written JSON
 * values into one typed grouped write. The constructor splits the variables into those with an
 * address and those left out, and every later lookup goes through the index tables it fills. Each
 * good read in poll() records the variable's type by name, and write_pending() needs that type to
 * turn JSON into a scalar, so a variable must have been read successfully once before it can be
 * written. Both directions end by reporting their duration and outcome to the shared statistics.
 */
#include "io/siemens-plus/session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/decoder_rules.hpp"
#include "core/write_batch.hpp"

namespace korvidane::io::siemens_plus {

namespace asio = boost::asio;
using core::Int128;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A written number: whole numbers exactly, the others as doubles.
using Number = std::variant<Int128, double>;

// The unsigned test comes before the integer test, which also holds for unsigned numbers:
// 18446744073709551615 read as int64 would turn into -1. Text is tried as a whole number first so
// that long integers stay exact instead of being rounded to a double. Null, arrays, objects and
// non-numeric text give nullopt.
std::optional<Number> number_of(const core::JsonValue& v) {
  if (v.is_boolean()) return Number(Int128(v.get<bool>() ? 1 : 0));
  if (v.is_number_unsigned()) return Number(Int128(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return Number(Int128(v.get<std::int64_t>()));
  if (v.is_number_float()) return Number(v.get<double>());
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (auto i = core::parse_int128_text(text)) return Number(*i);
    if (auto d = core::parse_float_text(text)) return Number(*d);
  }
  return std::nullopt;
}

Int128 clamp128(Int128 v, Int128 lo, Int128 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Whole numbers are clamped while still 128 bits wide, so -1 becomes 0 instead of wrapping to a
// huge unsigned value, and 300 with a max of 0xFF becomes 255.
std::uint64_t unsigned_within(const Number& n, std::uint64_t max) {
  if (auto* i = std::get_if<Int128>(&n)) return static_cast<std::uint64_t>(clamp128(*i, 0, Int128(max)));
  return core::saturate_to_uint(std::get<double>(n), max);
}

std::int64_t signed_within(const Number& n, std::int64_t min, std::int64_t max) {
  if (auto* i = std::get_if<Int128>(&n)) return static_cast<std::int64_t>(clamp128(*i, Int128(min), Int128(max)));
  return core::saturate_to_int(std::get<double>(n), min, max);
}

// Whole numbers beyond 2^53 may be rounded here, so this serves just the floating-point targets.
double number_as_double(const Number& n) {
  if (auto* i = std::get_if<Int128>(&n)) return static_cast<double>(*i);
  return std::get<double>(n);
}

// ULInt, LWord and Timestamp take the default branch and keep the full 64 bits.
std::uint64_t unsigned_max(EDataType type) {
  switch (type) {
    case EDataType::USInt:
    case EDataType::Byte: return 0xFF;
    case EDataType::UInt:
    case EDataType::Word: return 0xFFFF;
    case EDataType::UDInt:
    case EDataType::DWord:
    case EDataType::Rid:
    case EDataType::Aid: return 0xFFFFFFFF;
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// LInt and Timespan take the default branch, the whole int64 range.
std::pair<std::int64_t, std::int64_t> signed_range(EDataType type) {
  switch (type) {
    case EDataType::SInt: return {-128, 127};
    case EDataType::Int: return {-32768, 32767};
    case EDataType::DInt: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    default: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

S7pError cannot_build(EDataType type) {
  return S7pError::protocol(fmt::format("cannot build write value of type {} from JSON", data_type_name(type)));
}

}  // namespace

// Clamping has to happen here because the value encoder merely cuts to the type's width: an
// unclamped 300 for a USInt would go out as its low byte, 0x2C, which is 44. Unsigned types yield
// a uint64 payload and signed ones an int64, whatever their width on the wire.
std::expected<S7pScalar, S7pError> build_write_scalar(EDataType type, const core::JsonValue& value) {
  switch (type) {
    case EDataType::WString:
      if (value.is_string()) return S7pScalar(value.get<std::string>());
      return S7pScalar(value.dump());
    case EDataType::Bool: {
      if (value.is_boolean()) return S7pScalar(value.get<bool>());
      auto n = number_of(value);
      if (!n) return std::unexpected(cannot_build(type));
      if (auto* i = std::get_if<Int128>(&*n)) return S7pScalar(*i != 0);
      return S7pScalar(std::get<double>(*n) != 0.0);
    }
    case EDataType::USInt:
    case EDataType::UInt:
    case EDataType::UDInt:
    case EDataType::ULInt:
    case EDataType::Byte:
    case EDataType::Word:
    case EDataType::DWord:
    case EDataType::LWord:
    case EDataType::Timestamp:
    case EDataType::Rid:
    case EDataType::Aid: {
      auto n = number_of(value);
      if (!n) return std::unexpected(cannot_build(type));
      return S7pScalar(unsigned_within(*n, unsigned_max(type)));
    }
    case EDataType::SInt:
    case EDataType::Int:
    case EDataType::DInt:
    case EDataType::LInt:
    case EDataType::Timespan: {
      auto n = number_of(value);
      if (!n) return std::unexpected(cannot_build(type));
      const auto [lo, hi] = signed_range(type);
      return S7pScalar(signed_within(*n, lo, hi));
    }
    case EDataType::Real: {
      auto n = number_of(value);
      if (!n) return std::unexpected(cannot_build(type));
      const double d = number_as_double(*n);
      // Converting a finite double outside float's range is undefined, so 1e39 is pinned to the
      // largest float first. Infinities and NaN skip the clamp and convert as they are.
      constexpr double kMax = std::numeric_limits<float>::max();
      if (std::isfinite(d) && std::fabs(d) > kMax) return S7pScalar(static_cast<float>(d < 0 ? -kMax : kMax));
      return S7pScalar(static_cast<float>(d));
    }
    case EDataType::LReal: {
      auto n = number_of(value);
      if (!n) return std::unexpected(cannot_build(type));
      return S7pScalar(number_as_double(*n));
    }
    default: break;
  }
  return std::unexpected(cannot_build(type));
}

// names_ and slot_of_ run parallel to the variables, while addresses_ holds just the ones to be
// polled. For a, b (left out) and c, slot_of_ becomes 0, kNoSlot, 1.
SiemensPlusSession::SiemensPlusSession(std::unique_ptr<PlusConnection> connection, std::vector<PlusVariable> variables)
    : connection_(std::move(connection)) {
  for (std::size_t i = 0; i < variables.size(); ++i) {
    names_.push_back(std::make_shared<const std::string>(variables[i].name));
    // Assignment makes the last variable win when a name occurs twice, so a write by that name
    // goes to the last one's address.
    index_by_name_[variables[i].name] = i;
    if (!variables[i].left_out.empty()) {
      slot_of_.push_back(kNoSlot);
      left_out_.push_back(core::LeftOutVariable{variables[i].name, std::move(variables[i].left_out)});
      continue;
    }
    // The size is taken before the push, so it is the index the address is about to get.
    slot_of_.push_back(addresses_.size());
    addresses_.push_back(std::move(variables[i].address));
  }
}

// Returns one entry per variable in constructor order, whatever happens to the request.
asio::awaitable<std::vector<core::PollValue>> SiemensPlusSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<core::PollValue> out;
  out.reserve(names_.size());
  bool good = true;
  auto slots = co_await connection_->get_multi_variables(addresses_);
  if (!slots) {
    good = false;
    const std::string text = slots.error().display();
    for (std::size_t i = 0; i < names_.size(); ++i)
      out.push_back(core::PollValue::bad(names_[i], slot_of_[i] == kNoSlot ? "not polled" : text));
  } else {
    // A single left-out, refused or empty item marks the whole poll as not good in the statistics,
    // though the other values are still delivered.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (slot_of_[i] == kNoSlot) {
        good = false;
        out.push_back(core::PollValue::bad(names_[i], "not polled"));
        continue;
      }
      // The lookup relies on the connection returning one slot per address, in the order of
      // addresses_.
      const ReadSlot& slot = (*slots)[slot_of_[i]];
      if (slot.error) {
        good = false;
        out.push_back(core::PollValue::bad(
            names_[i], fmt::format("the controller refused the item: error code 0x{:x}", *slot.error)));
      } else if (!slot.value) {
        good = false;
        out.push_back(core::PollValue::bad(names_[i], "no value returned"));
      } else {
        // A failed read leaves the type from an earlier good one in place, so writes remain
        // possible.
        type_by_name_[*names_[i]] = slot.value->type;
        out.push_back(core::PollValue::good(names_[i], plus_value_to_value(*slot.value)));
      }
    }
  }
  stats_.advance_read(elapsed_ms(t0), good);
  co_return out;
}

// Works in two phases: every item is checked and converted first, then all entries go out
// together.
asio::awaitable<std::expected<void, core::IoError>> SiemensPlusSession::write_pending(
    std::vector<core::WriteItem> items) {
  std::vector<WriteEntry> entries;
  std::vector<std::string> entry_names;
  entries.reserve(items.size());
  // A write that cannot be put into the request stops the batch before
  // anything is sent.
  const auto stopped_at = [&](const std::string& name, std::string why) {
    return std::unexpected(core::stopped_before_sending(items, name, core::IoError::other(std::move(why))));
  };
  for (const auto& item : items) {
    auto index = index_by_name_.find(item.name);
    if (index == index_by_name_.end()) co_return stopped_at(item.name, fmt::format("unknown variable {}", item.name));
    if (slot_of_[index->second] == kNoSlot) {
      // The result needs no check against end(), because the constructor adds a left_out_ entry
      // wherever it sets kNoSlot.
      auto left = std::find_if(left_out_.begin(), left_out_.end(),
                               [&](const core::LeftOutVariable& v) { return v.name == item.name; });
      co_return stopped_at(item.name, fmt::format("cannot write '{}': {}", item.name, left->reason));
    }
    auto type = type_by_name_.find(item.name);
    if (type == type_by_name_.end())
      co_return stopped_at(item.name,
                           fmt::format("variable {} has not been read yet, so the type to write is not known", item.name));
    auto scalar = build_write_scalar(type->second, item.value);
    if (!scalar) co_return stopped_at(item.name, scalar.error().display());
    S7pValue value;
    value.type = type->second;
    value.payload = std::move(*scalar);
    entries.push_back(WriteEntry{addresses_[slot_of_[index->second]], std::move(value)});
    entry_names.push_back(item.name);
  }
  // An empty batch succeeds without a request and without touching the statistics.
  if (entries.empty()) co_return std::expected<void, core::IoError>{};

  const auto t0 = std::chrono::steady_clock::now();
  auto outcome = co_await connection_->set_multi_variables(entries);
  std::optional<std::string> failure;
  core::WriteBatchParts parts;
  // A failure of the exchange as a whole is charged to each entry with the same text.
  if (outcome.failure) {
    failure = outcome.failure->display();
    parts.failed_together(entry_names, *failure);
  } else {
    // The controller answers each write with its own code.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!outcome.refused[i]) {
        parts.written(entry_names[i]);
        continue;
      }
      std::string why =
          fmt::format("the controller refused the write of {}: error code 0x{:x}", entry_names[i], *outcome.refused[i]);
      // The first refusal supplies the overall message and must be copied before why is moved
      // away. With three writes of which the second and third are refused, the message names the
      // second, while parts lists one written and two failed.
      if (!failure) failure = why;
      parts.failed(entry_names[i], std::move(why));
    }
  }
  stats_.advance_write(elapsed_ms(t0), !failure);
  if (failure) co_return std::unexpected(core::IoError::other(std::move(*failure)).with_write_parts(parts.take()));
  co_return std::expected<void, core::IoError>{};
}

}  // namespace korvidane::io::siemens_plus
