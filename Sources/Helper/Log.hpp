// The daemon's one way of reporting: a timestamped line on standard error, and the whole-number text
// every log message uses for its numbers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nimbrel {

// Writes logLine(now, message) to file descriptor 2, in one write() unless the kernel takes only part
// of it (the rest then follows). Never fails the caller: a closed, full or broken standard error drops
// the line, and a broken pipe never raises SIGPIPE. A non-blocking standard error that is full drops
// the rest of the line rather than block or spin. Keeps no state and no buffer.
void log(std::string_view message);

// The exact bytes of one line: "YYYY-MM-DDTHH:MM:SSZ", a space, the message unchanged, a line feed.
// Always UTC with whole seconds (the fraction is dropped, also before 1970); the time zone of the
// process plays no part. system_clock spans years 1677 to 2262, so the year always has four digits.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

// A number as the log texts show it: truncated toward zero, in decimal, without fraction or exponent.
// Every finite value gives the exact digits of its truncated double, even beyond the 64-bit range
// (1e20 gives "100000000000000000000"); -0.7 and -0.0 give "0", never "-0". NaN gives "nan", and the
// infinities "inf" and "-inf".
std::string wholeNumberText(double value);

}  // namespace nimbrel
