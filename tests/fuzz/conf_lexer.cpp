// Fuzz target: the word and value scanners of the configuration files (words,
// bracketed and parenthesised groups, quoted values, character sets) run over
// a whole line until it is used up, and the helpers that unquote and strip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/lexer.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

const char pairs[][2] = {{'(', ')'}, {'[', ']'}, {'"', '"'}, {'{', '}'}};

// Calls next until it gives null; every word it gives must have moved the
// cursor, or a reader looping over the line would never end.
template <class Next>
void scanAll(const std::string& text, Next next) {
    std::vector<char> line(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
    char* cursor = line.data();
    for (;;) {
        char* before = cursor;
        char* word = next(&cursor);
        if (word == nullptr)
            break;
        if (cursor == before) {
            fprintf(stderr, "fuzz: a scanner gave a word without moving on\n");
            abort();
        }
        if (cursor < line.data() || cursor > line.data() + line.size() - 1) {
            fprintf(stderr, "fuzz: a scanner left the line\n");
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t which = in.byte();
    const char* pair = pairs[(which >> 4) % 4];
    char open = pair[0], close = pair[1];
    std::string text = in.text();
    switch (which % 14) {
    case 0:
        scanAll(text, [](char** c) { return getNextWord_(c); });
        break;
    case 1:
        scanAll(text, [](char** c) {
            static char buf[16];
            return getNextWord_r(c, buf, sizeof buf);
        });
        break;
    case 2:
        // A cursor standing on a delimiter yields null: step over it as the readers do.
        scanAll(text, [](char** c) {
            char* w = getNextWord1_(c);
            if (w == nullptr && **c != '\0') {
                ++*c;
                return (char*)"";
            }
            return w;
        });
        break;
    case 3:
        scanAll(text, [](char** c) { return getNextWord2_(c); });
        break;
    case 4:
        scanAll(text, [](char** c) {
            static char buf[24];
            return getNextWord2_r(c, buf, sizeof buf);
        });
        break;
    case 5:
        scanAll(text, [](char** c) { return getNextWordNoStrip_(c); });
        break;
    case 6:
        scanAll(text, [](char** c) { return getNextWordSet(c, " ,;:"); });
        break;
    case 7:
        scanAll(text, [](char** c) { return getNextWordSet2(c, " ,="); });
        break;
    case 8:
        scanAll(text, [](char** c) { return getNextStr_(c, "\"'"); });
        break;
    case 9:
        scanAll(text, [&](char** c) { return getNextValueQ_(c, open, close); });
        break;
    case 10:
        scanAll(text, [&](char** c) { return getNextValueQEx_(c, open, close); });
        break;
    case 11:
        scanAll(text, [&](char** c) { return getNextValueQLong_(c, open, close); });
        break;
    case 12:
        scanAll(text, [&](char** c) { return getNextValueQ2_(c, open, close); });
        break;
    default: {
        std::string s(text.c_str());
        std::vector<char> buf(s.size() + 1);
        stripQStr(s.c_str(), buf.data());
        stripBlanksBetweenBrackets(s.c_str());
        size_t half = s.size() / 2;
        reverse_strstr(s.c_str(), s.substr(half).c_str());
        setInStr(s.substr(0, half).c_str(), s.substr(half).c_str());
        break;
    }
    }
    return 0;
}
