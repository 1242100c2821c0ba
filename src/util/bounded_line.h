// Reading a line of bounded length from a stream.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace quorlin::text {

enum class LineRead { Line, TooLong, End };

// Reads the next line (without its newline) into `line`. A line longer than
// `max` bytes is read to its end but not kept (`line` is left empty): the
// answer is TooLong. End means the stream ended before any byte of a line.
LineRead read_bounded_line(std::istream& in, std::string& line, std::size_t max);

}  // namespace quorlin::text
