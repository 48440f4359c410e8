// The instances of a resource-map location text ("5@[h1 h2] 3@[h3]"), read
// one at a time, for the library's and the daemon's resource maps alike. The
// scanner only reads; each caller logs what it finds in its own words.
#pragma once

#include <string>

namespace dok {

// One instance as the scanner found it.
struct LocationInstance {
    std::string value;     // the text before "@"; empty when none was written
    bool valueGiven;       // the instance did not start with "[" (a value was read)
    bool malformed;        // a value that no "@" follows
    char badChar;          // a stray character in front of "[", '\0' when none
    std::string text;      // the instance from its start up to (without) its "]"
    std::string hostText;  // the text between "[" and "]"
};

// What the next step of the scan found.
enum class LocationStep {
    End,          // nothing but blanks was left
    Instance,     // an instance up to its "]"; the cursor stands after it
    NoBracket,    // no "[" where the host list should start; the cursor
                  // stands after the next "]"
    NoBracketEnd, // the same with no "]" left in the text
    Unclosed,     // a "[" without "]"; text then holds the rest of the text
};

// Reads the next instance at *cursor: blanks are passed; unless the text
// stands at "[", a value runs up to "@", a blank or the end, one blank after
// it is passed, and the character then reached (which should be the "@") is
// passed; one blank, then one stray character other than "[" (recorded), then
// one more blank are passed; the host list runs from "[" to the next "]".
// Fills *out for every step but End.
LocationStep nextLocationInstance(const char** cursor, LocationInstance* out);

// Whether the text holds as many "[" as "]" (a location whose brackets do
// not pair is refused whole before it is scanned).
bool locationBracketsBalanced(const char* location);

}  // namespace dok
