// One "[korvidane] " line at a time on standard error.

#include "host/log_line.hpp"

#include "core/stderr_line.hpp"

namespace korvidane::host {

void log_line(std::string_view text) { core::stderr_line("[korvidane] ", text); }

}  // namespace korvidane::host
