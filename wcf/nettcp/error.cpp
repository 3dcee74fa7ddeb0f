/*
 * Builds the text shown for an error by putting its kind's prefix before the stored text.
 */
#include "wcf/nettcp/error.hpp"

namespace korvidane::wcf {

std::string WcfError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO Error: " + text_;
    case Kind::Framing: return "Framing Error: " + text_;
    case Kind::Xml: return "XML Error: " + text_;
    case Kind::ReliableMessaging: return "Reliable Session Error: " + text_;
  }
  return text_;
}

}  // namespace korvidane::wcf
