/*
 * Classifies a captured failure by rethrowing it and matching its type: the program's own kinds
 * first, then the JSON library's and standard failures, then anything else; report_text reuses
 * that line without its break.
 */
#include "errors.h"

#include <nlohmann/json.hpp>
#include <new>
#include <system_error>

namespace gagfetch {

namespace {

// With a null or empty message only the kind remains, as "MemoryError\n"; otherwise "kind:
// message\n".
std::string line(const char* kind, const char* message) {
  std::string out = kind;
  if (message != nullptr && *message != '\0') {
    out += ": ";
    out += message;
  }
  out += '\n';
  return out;
}

}  // namespace

bool is_interrupt(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string report_line(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return line(e.kind(), e.what());
  } catch (const Interrupted&) {
    return line("KeyboardInterrupt", "");
  } catch (const nlohmann::json::exception& e) {
    // These come before std::exception, from which these library and standard exceptions derive,
    // so each keeps its own kind.
    return line("JSONError", e.what());
  } catch (const std::bad_alloc&) {
    return line("MemoryError", "");
  } catch (const std::system_error& e) {
    return line("OSError", e.what());
  } catch (const std::exception& e) {
    return line("Error", e.what());
  } catch (...) {
    return line("UnknownError", "");
  }
}

std::string report_text(const std::exception_ptr& failure) {
  std::string text = report_line(failure);
  text.pop_back();  // report_line always ends in its line break
  return text;
}

}  // namespace gagfetch
