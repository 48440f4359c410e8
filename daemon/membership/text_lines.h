// A file's text cut into its lines for the membership floor's rewriters.
#pragma once

#include <string>
#include <vector>

namespace dok {

// The lines of a text, each with its newline (the last one may lack it).
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

}  // namespace dok
