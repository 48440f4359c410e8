// Fuzz target: the section grammar of the configuration files, read the way
// the section readers read it: Begin lines, column sections (title line, then
// rows) and keyword sections (KEY = value), End lines, skipped sections, and
// the integrity check of included files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/lines.h"
#include "base/lexer.h"
#include "conf/section.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Both kinds of section read into this one table, so its values must be released with freeKeyList
// before the next row or section uses it. No count is passed along with it: the entry with the
// null name marks its end.
keyList keys[] = {{"HOSTNAME", nullptr, -1}, {"model", nullptr, -1}, {"type", nullptr, -1},
                  {"RESOURCES", nullptr, -1}, {"server", nullptr, -1}, {nullptr, nullptr, -1}};

void readColumns(FILE* fp, int* lineNum, bool exact) {
    char* title = getNextLineC_(fp, lineNum, 1);
    if (title == nullptr)
        return;
    // The line is copied with its terminator, since the calls below take a writable text and the
    // reader keeps its own buffer.
    std::vector<char> t(title, title + strlen(title) + 1);
    if (isSectionEnd(t.data(), "fuzz.conf", lineNum, "host"))
        return;
    // Without a usable title line the rows have no meaning, so the rest of the section is skipped
    // and the search for the next Begin line does not start among them.
    if (!keyMatch(keys, t.data(), exact)) {
        doSkipSection(fp, lineNum, "fuzz.conf", "host");
        return;
    }
    char* row;
    while ((row = getNextLineC_(fp, lineNum, 1)) != nullptr) {
        std::vector<char> r(row, row + strlen(row) + 1);
        if (isSectionEnd(r.data(), "fuzz.conf", lineNum, "host"))
            return;
        if (mapValues(keys, r.data()) == 0)
            freeKeyList(keys);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    fuzz::TempFile file(in.text());
    FILE* fp = fopen(file.path.c_str(), "r");
    int lineNum = 0;
    // The low two bits pick the reader, and 3 runs the integrity check alone. For example 0x0e
    // gives 2, the include-filtering reader, with its flag 4 set and exact matching (8) on.
    if ((how & 3) == 3) {
        char* broken = nullptr;
        checkSectionIntegrity(fp, &lineNum, &broken);
        free(broken);
        fclose(fp);
        return 0;
    }
    int seenBegin = 0, badInclude = 0;
    for (;;) {
        char* begin;
        switch (how & 3) {
        case 0:
            begin = getBeginLine(fp, &lineNum);
            break;
        case 1:
            begin = getBeginLineWarning(fp, &lineNum, "fuzz.conf");
            break;
        default:
            begin = getBeginLineFilterInclude(fp, &lineNum, &seenBegin, "fuzz.conf", how & 4, &badInclude);
            break;
        }
        if (begin == nullptr)
            break;
        std::vector<char> b(begin, begin + strlen(begin) + 1);
        char* cursor = b.data();
        char* name = getNextWord_(&cursor);
        // A Begin line without a name gives an empty section name, which falls through to the
        // skipping branch.
        std::string section = name != nullptr ? name : "";
        if (section == "host" || section == "Host") {
            readColumns(fp, &lineNum, (how & 8) != 0);
        } else if (section == "parameters" || section == "Parameters") {
            char* first = getNextLineC_(fp, &lineNum, 1);
            // Unlike the breaks in the switch, this one leaves the for loop and so passes over
            // freeKeyList; the previous pass has already released the table.
            if (first == nullptr)
                break;
            std::vector<char> f(first, first + strlen(first) + 1);
            readHvalues(keys, f.data(), fp, "fuzz.conf", &lineNum, (how & 8) != 0, "parameters");
        } else {
            doSkipSection(fp, &lineNum, "fuzz.conf", section.c_str());
        }
        freeKeyList(keys);
    }
    fclose(fp);
    return 0;
}
