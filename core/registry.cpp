/*
 * Appends factories to two vectors and finds them again by a linear scan from the front, so among
 * factories with equal keys the one added first wins.
 */
#include "core/registry.hpp"

namespace korvidane::core {

void Registry::add_comm(std::unique_ptr<const CommFactory> factory) { comms_.push_back(std::move(factory)); }

void Registry::add_io(std::unique_ptr<const IoFactory> factory) { ios_.push_back(std::move(factory)); }

const IoFactory* Registry::io_factory(std::string_view name) const {
  for (const auto& io : ios_)
    if (io->name() == name) return io.get();
  return nullptr;
}

const CommFactory* Registry::comm_factory(ECommType type) const {
  for (const auto& comm : comms_)
    if (comm->comm_type() == type) return comm.get();
  return nullptr;
}

}  // namespace korvidane::core
