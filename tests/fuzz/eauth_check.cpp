// Stands in for the site's authentication program in server mode ("eauth -s")
// for the fuzz target of the request line: reads each request as a site
// program splitting on white space would, appends every line that is not
// ten fields with numeric ids, port and length to $EAUTH_CHECK_LOG, reads
// the credential the line announces and answers "1".
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

bool isNumber(const std::string& s, bool sign) {
    size_t i = sign && !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if (!isdigit((unsigned char)s[i]))
            return false;
    return true;
}

void complain(const std::string& line) {
    const char* path = getenv("EAUTH_CHECK_LOG");
    FILE* fp = path != nullptr ? fopen(path, "a") : nullptr;
    if (fp == nullptr)
        return;
    fprintf(fp, "%s\n", line.c_str());
    fclose(fp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "-s") != 0)
        return 2;
    for (;;) {
        std::string line;
        char c = 0;
        while (read(0, &c, 1) == 1 && c != '\n')
            line += c;
        if (c != '\n')
            return 0;
        std::vector<std::string> fields;
        std::string word;
        for (char ch : line + " ") {
            if (isspace((unsigned char)ch)) {
                if (!word.empty())
                    fields.push_back(word);
                word.clear();
            } else {
                word += ch;
            }
        }
        bool ok = fields.size() == 10 && isNumber(fields[0], true) && isNumber(fields[1], true) &&
                  isNumber(fields[4], false) && isNumber(fields[5], false);
        if (!ok) {
            complain(line);
            if (write(1, "0", 1) != 1)
                return 1;
            continue;
        }
        long len = atol(fields[5].c_str());
        for (long i = 0; i < len && read(0, &c, 1) == 1; i++) {
        }
        if (write(1, "1", 1) != 1)
            return 1;
    }
}
