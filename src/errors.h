// Failures of the program, as exceptions whose kind names read well in a report line
// ("HTTPError: 404 Not Found").
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace gagfetch {

// Base of every failure this program raises on purpose. `kind()` is the short name shown in
// report lines; `what()` is the message, which may be empty.
class Error : public std::runtime_error {
 public:
  Error(const char* kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  const char* kind() const noexcept { return kind_; }

 private:
  const char* kind_;
};

// A list request or a download answered with a status outside 200-299.
class HTTPError : public Error {
 public:
  HTTPError(long status, const std::string& message) : Error("HTTPError", message), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

#define GAGFETCH_ERROR_KIND(Name)                                             \
  class Name : public Error {                                                 \
   public:                                                                    \
    explicit Name(const std::string& message = "") : Error(#Name, message) {} \
  }

GAGFETCH_ERROR_KIND(ConnectionError);  // no connection, broken transfer, TLS failure
GAGFETCH_ERROR_KIND(TimeoutError);     // connect or read time limit passed
GAGFETCH_ERROR_KIND(JSONError);        // a response that is not JSON or not of the expected form
GAGFETCH_ERROR_KIND(ResponseError);    // a response beyond what the program takes (too large)
GAGFETCH_ERROR_KIND(FileError);        // a file or folder that cannot be made, written or read
GAGFETCH_ERROR_KIND(ConfigError);      // a configuration file that cannot be read
GAGFETCH_ERROR_KIND(LookupError);      // a name that is no member of an enumeration
GAGFETCH_ERROR_KIND(ValueError);       // an operation used against its contract
GAGFETCH_ERROR_KIND(FilenameError);    // a media address that gives no usable file name

#undef GAGFETCH_ERROR_KIND

// The user pressed Ctrl-C while the main thread waited. Deliberately not an `Error`: no code
// that handles failures of one item may swallow it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted"; }
};

// The last line of a failure's report: "{kind}: {message}\n", or "{kind}\n" when the message
// is empty. Failures that are not ours get a kind from their type (JSONError for the JSON
// library, MemoryError, OSError, ...).
std::string report_line(const std::exception_ptr& failure);

}  // namespace gagfetch
