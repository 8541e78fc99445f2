/*
 * Builds a failure's report text from the kind's display name, then the message and the printable
 * address, each only when present.
 */
#include "transport.h"

#include "text.h"

namespace gagfetch {

const char* Failure::kind_name() const {
  switch (kind) {
    case Kind::HTTP: return "HTTPError";
    case Kind::Connection: return "ConnectionError";
    case Kind::Timeout: return "TimeoutError";
    case Kind::Response: return "ResponseError";
    case Kind::File: return "FileError";
    case Kind::Interrupted: return "Interrupted";
  }
  // Reached only for a kind outside the six named in the switch.
  return "Error";
}

std::string Failure::report_text() const {
  std::string text = kind_name();
  if (!message.empty()) text += ": " + message;
  if (!address.empty()) text += " (" + printable(address) + ")";
  return text;
}

}  // namespace gagfetch
