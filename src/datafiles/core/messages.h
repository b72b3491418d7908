// Messages of the data-file library.
//
// Every text the library reports goes through one replaceable sink: standard
// error by default, a capture in tests, the load call's own routing later.
// Texts are passed on unchanged (no line end added).  The formatting
// routines fill one printf-style conversion of a format the library itself
// supplies, always under the "C" locale so that numbers read alike on every
// machine.  Nothing needs to run before; the sink is the only state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kavrel::datafiles {

using MessageSink = std::function<void(std::string_view)>;

// Installs `sink` (an empty one restores standard error) and returns the one
// it replaces.
MessageSink set_message_sink(MessageSink sink);

// Writes the text to the sink as it stands; an absent text writes nothing.
void myperror(const char* text);
void myperror(std::string_view text);

// Format one argument into the format's single conversion and write the
// result with myperror.  An absent format (or text) writes nothing.  The
// conversion must suit the argument (%s; an integer conversion; a real
// conversion, with any flags, width, precision and length letters); a
// format that holds another conversion, or more than one, is written as it
// stands rather than read with the wrong argument.
void sperror(const char* format, const char* text);
void sperrori(const char* format, std::int64_t value);
void sperrord(const char* format, double value);

}  // namespace kavrel::datafiles
