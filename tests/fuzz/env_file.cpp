// Fuzz target: the environment-file lines (KEY=VALUE, KEY="A VALUE", KEY=),
// one line at a time and a whole file read into two parameter tables.
#include <cstdlib>
#include <string>
#include <vector>

#include "conf/env_file.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Tables shaped like the process's: a name per row, a null name at the end.
confParam table1[] = {{"QAL_CONFDIR", nullptr}, {"QAL_SERVERDIR", nullptr}, {"NUV_ENVDIR", nullptr},
                      {"QAL_LOG_MASK", nullptr}, {nullptr, nullptr}};
confParam table2[] = {{"QAL_AUTH", nullptr}, {"QAL_CONFDIR", nullptr}, {nullptr, nullptr}};

void clear(confParam* table) {
    for (confParam* row = table; row->name != nullptr; row++) {
        free(row->value);
        row->value = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    std::string text = in.text();
    if ((how & 1) == 0) {
        std::string line = text.c_str();
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        char *key = nullptr, *value = nullptr;
        parseConfLine(buf.data(), &key, &value);
        return 0;
    }
    fuzz::TempFile file(text);
    readConfFile(table1, table2, file.path.c_str(), (how & 2) != 0 ? "NUV_" : nullptr);
    clear(table1);
    clear(table2);
    return 0;
}
