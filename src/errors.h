// Failures of the program, as exceptions whose kind names read well in a report line
// ("HTTPError: 404 Not Found").
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace gagfetch {

// Base of every failure this program raises on purpose. `kind()` is the short name shown in
// report lines; `what()` is the message, which may be empty.
class Error : public std::exception {
 public:
  Error(const char* kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  const char* kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  const char* kind_;
  std::string message_;
};

// A list request or a download answered with a status outside 200-299.
class HTTPError : public Error {
 public:
  HTTPError(long status, const std::string& message, std::optional<double> retry_after = std::nullopt)
      : Error("HTTPError", message), status_(status), retry_after_(retry_after) {}
  long status() const noexcept { return status_; }
  // The seconds the server asked to wait before a new attempt (Retry-After), if it did.
  std::optional<double> retry_after() const noexcept { return retry_after_; }

 private:
  long status_;
  std::optional<double> retry_after_;
};

// A transfer that failed below HTTP; `code` is libcurl's result (0 where none applies), which
// decides whether another attempt may succeed.
class TransferError : public Error {
 public:
  TransferError(const char* kind, const std::string& message, int code) : Error(kind, message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class ConnectionError : public TransferError {  // no connection, broken transfer, TLS failure
 public:
  explicit ConnectionError(const std::string& message = "", int code = 0)
      : TransferError("ConnectionError", message, code) {}
};

class TimeoutError : public TransferError {  // connect or read time limit passed
 public:
  explicit TimeoutError(const std::string& message = "", int code = 0) : TransferError("TimeoutError", message, code) {}
};

#define GAGFETCH_ERROR_KIND(Name)                                             \
  class Name : public Error {                                                 \
   public:                                                                    \
    explicit Name(const std::string& message = "") : Error(#Name, message) {} \
  }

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

// Whether `failure` is the user's interrupt rather than a failure of the work.
bool is_interrupt(const std::exception_ptr& failure);

// The last line of a failure's report: "{kind}: {message}\n", or "{kind}\n" when the message
// is empty. Failures that are not ours get a kind from their type (JSONError for the JSON
// library, MemoryError, OSError, ...).
std::string report_line(const std::exception_ptr& failure);
// The same without its line break, for a line that is part of another message.
std::string report_text(const std::exception_ptr& failure);

}  // namespace gagfetch
