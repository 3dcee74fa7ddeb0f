#include "core/loader.hpp"

#include <fmt/format.h>

namespace korvidane::core {

std::expected<LoaderPtr, std::string> LoaderList::find(std::string_view id) const {
  for (const auto& loader : loaders_)
    if (loader->id() == id) return loader;
  return std::unexpected(fmt::format("loader not found: {}", id));
}

}  // namespace korvidane::core
