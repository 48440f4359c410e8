// Fuzz target: the logical lines of configuration files (comments, quotes,
// backslash continuation, line counting) read from a text, a stream, a
// descriptor and a buffered handle, which must all agree; and the "#include"
// and section-line helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/lines.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

struct Lines {
    std::vector<std::string> lines;
    int count = 0;
};

template <class Next>
Lines readAll(Next next) {
    Lines r;
    char* line;
    // Every logical line consumes at least one byte; this bounds a reader that
    // would not stop.
    for (size_t guard = 0; (line = next(&r.count)) != nullptr; guard++) {
        if (guard > 1u << 20) {
            fprintf(stderr, "fuzz: a line reader does not reach the end\n");
            abort();
        }
        r.lines.push_back(line);
    }
    return r;
}

void mustAgree(const Lines& a, const Lines& b, const char* what) {
    if (a.lines != b.lines || a.count != b.count) {
        fprintf(stderr, "fuzz: %s gives other lines (%zu, %d) than the text reader (%zu, %d)\n", what,
                b.lines.size(), b.count, a.lines.size(), a.count);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    int flag = how & 1;
    // The readers work on texts: the input up to its first zero byte.
    std::string text = in.text().c_str();
    fuzz::TempFile file(text);

    switch ((how >> 1) % 4) {
    case 0: {
        // The same rules over memory, a descriptor and a buffered handle.
        std::vector<char> copy(text.c_str(), text.c_str() + text.size() + 1);
        char* cursor = copy.data();
        Lines fromText = readAll([&](int* n) { return getBufNextLineD_(&cursor, n, flag); });
        FILE* fp = fopen(file.path.c_str(), "r");
        Lines fromFd = readAll([&](int* n) { return _getNextLine_(fp, n, flag); });
        fclose(fp);
        mustAgree(fromText, fromFd, "the descriptor reader");
        int bufSize = 1 + (how >> 3) % 64;
        lineFile* lf = _openfile_(file.path.c_str(), "r", bufSize, 0, 0);
        if (lf == nullptr)
            abort();
        int eof = 0;
        Lines fromHandle = readAll([&](int* n) { return _getNextLine3_(lf, n, flag, &eof); });
        _closefile_(lf);
        mustAgree(fromText, fromHandle, "the buffered handle");
        if (eof != 1) {
            fprintf(stderr, "fuzz: the buffered handle did not report the end of the file\n");
            abort();
        }
        break;
    }
    case 1: {
        // A handle that starts at an offset and may deliver a limited number of bytes.
        long offset = (long)(how >> 3) % (long)(text.size() + 1);
        lineFile* lf = _openfile_(file.path.c_str(), "r", 7, offset, (long)(how >> 5));
        if (lf != nullptr) {
            readAll([&](int* n) { return _getNextLine3_(lf, n, flag, nullptr); });
            _closefile_(lf);
        }
        break;
    }
    case 2: {
        FILE* fp = fopen(file.path.c_str(), "r");
        char* raw = nullptr;
        readAll([&](int* n) { return getNextLineD2_(fp, n, flag, &raw, 1); });
        rewind(fp);
        readAll([&](int* n) { return getNextLineC_(fp, n, flag); });
        fclose(fp);
        break;
    }
    default: {
        // Section files: "#include" lines, continuations, line feeds.
        FILE* fp = fopen(file.path.c_str(), "r");
        int lineNum = 0, badInclude = 0;
        readAll([&](int* n) { return getNextLineFilterInclude(fp, n, 0, "fuzz.conf", how & 8, &badInclude); });
        rewind(fp);
        lineNum = 0;
        std::vector<char> first(text.c_str(), text.c_str() + text.size() + 1);
        char* nl = strchr(first.data(), '\n');
        if (nl != nullptr)
            *nl = '\0';
        checkLineFeed(first.data());
        char path[4096];
        getIncludeFileName(first.data(), path, "fuzz.conf", 1);
        spliceLine(first.data(), fp, &lineNum);
        fclose(fp);
        std::vector<char> joined(text.c_str(), text.c_str() + text.size() + 1);
        subNewLine_(joined.data());
        if (strchr(joined.data(), '\n') != nullptr)
            abort();
        break;
    }
    }
    return 0;
}
