// The one-line reports of failures.
#include <gtest/gtest.h>

#include <ostream>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace gagfetch {
namespace {

// One case holds a label shown as the test name, a maker of the failure, and the exact line
// report_line must give.
struct ReportCase {
  const char* label;
  std::function<std::exception_ptr()> make;
  std::string line;
};
// Shown by the test runner in place of the raw bytes of a case.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.label; }

// Builds a maker that returns a new exception_ptr holding E(args...) on each call. The arguments
// are captured by value, so the maker outlives this call.
template <class E, class... Args>
std::function<std::exception_ptr()> failure(Args... args) {
  return [=] { return std::make_exception_ptr(E(args...)); };
}

class ReportLineTest : public ::testing::TestWithParam<ReportCase> {};

// report_line writes the kind of failure, then ": " and the message, then one line break.
TEST_P(ReportLineTest, GivesKindAndMessageOnOneItem) { EXPECT_EQ(report_line(GetParam().make()), GetParam().line); }

// An empty or default message drops the ": " and leaves the kind alone. Line breaks inside a
// message are kept as they are. A std::runtime_error reports as "Error", and HTTPError shows its
// message, not its code.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReportLineTest,
    ::testing::Values(
        ReportCase{"Connection", failure<ConnectionError>("refused"), "ConnectionError: refused\n"},
        ReportCase{"Timeout", failure<TimeoutError>("slow"), "TimeoutError: slow\n"},
        ReportCase{"Json", failure<JSONError>("no data"), "JSONError: no data\n"},
        ReportCase{"File", failure<FileError>("disk full"), "FileError: disk full\n"},
        ReportCase{"Config", failure<ConfigError>("bad line"), "ConfigError: bad line\n"},
        ReportCase{"Lookup", failure<LookupError>("uposts"), "LookupError: uposts\n"},
        ReportCase{"Value", failure<ValueError>("too many"), "ValueError: too many\n"},
        ReportCase{"Filename", failure<FilenameError>("no dot"), "FilenameError: no dot\n"},
        ReportCase{"Http", failure<HTTPError>(404L, std::string("404 Not Found")), "HTTPError: 404 Not Found\n"},
        ReportCase{"EmptyMessage", failure<ValueError>(""), "ValueError\n"},
        ReportCase{"DefaultMessage", [] { return std::make_exception_ptr(FilenameError()); }, "FilenameError\n"},
        ReportCase{"LineBreaksStayInside", failure<FileError>("first\nsecond"), "FileError: first\nsecond\n"},
        ReportCase{"Standard", failure<std::runtime_error>("oops"), "Error: oops\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A parse error thrown by the json library is reported as JSONError, carrying the library's own
// message.
TEST(ReportLineJsonTest, JsonLibraryFailureIsAJsonErrorLine) {
  std::exception_ptr failure;
  std::string message;
  try {
    // The text breaks off after "data": so parse must throw; reaching the next line counts as a
    // failure.
    const auto doc = nlohmann::json::parse("{\"data\": ");
    ADD_FAILURE() << "parsed: " << doc.dump();
  } catch (const nlohmann::json::exception& e) {
    failure = std::current_exception();
    message = e.what();
  }
  // The assert stops the test before report_line could be handed a null pointer.
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(report_line(failure), "JSONError: " + message + "\n");
}

}  // namespace
}  // namespace gagfetch
