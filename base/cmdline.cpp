// Command-line helpers: option parsers, argument splitting, program-path
// replacement and the version option.
#include "base/cmdline.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/str_util.h"

// Turns argument vectors and command strings into options, words and paths. The two option parsers
// give out one option per call and keep their position between calls in globals: one walks the
// system's optind itself, the other has its own index and copies it over the system's at each
// return. The string helpers split or rewrite command lines around the program path. Some results
// lie in static areas that a later call overwrites, so use or copy them first and do not call from
// several threads at once.
const char dok::kVersionBanner[] =
    "DOK 1.2.7, " __DATE__
    "\n"
    "  Copyright the DOK authors.\n"
    "  All rights reserved.\n"
    "\n"
    "  binary type: linux-x86_64\n";

namespace {

char optErrorResult[] = ":";

// Writes an option error into the caller's area (bounded) or to standard error.
__attribute__((format(printf, 3, 4))) void reportOptError(char* errMsg, size_t errMsgSize, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (errMsg != nullptr) {
        // An area of size 0 drops the message; it does not fall back to standard error.
        if (errMsgSize > 0)
            vsnprintf(errMsg, errMsgSize, fmt, ap);
    } else {
        vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

const char* baseName(const char* path) {
    if (path == nullptr)
        return "";
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Copies at most MY_GETOPT_NAME_MAX characters of a name into an area.
const char* keepName(char* area, const char* name, size_t len) {
    if (len > MY_GETOPT_NAME_MAX)
        len = MY_GETOPT_NAME_MAX;
    memcpy(area, name, len);
    area[len] = '\0';
    return area;
}

// Where linux_getopt stands inside a group of letters such as "-abc": the
// vector and the argument it belongs to, so that a caller who rewinds
// linux_optind or passes another vector never resumes inside a stale argument.
const char* place = "";
char* const* placeArgv = nullptr;
int placeIndex = -1;

// Every return of linux_getopt goes through here. The copy runs one way only: a change a caller
// makes to the system's optind is overwritten at the next return and does not move linux_getopt,
// while my_getopt would start from the value stored here.
int linuxGetoptReturn(int result) {
    optind = linux_optind;
    optarg = linux_optarg;
    optopt = linux_optopt;
    opterr = linux_opterr;
    return result;
}

}  // namespace

int linux_optind = 1;
char* linux_optarg = nullptr;
int linux_optopt = 0;
int linux_opterr = 1;

const char* my_getopt(int argc, char** argv, const char* spec, char* errMsg,
                      size_t errMsgSize) {
    static char exactName[MY_GETOPT_NAME_MAX + 1];
    static char prefixName[MY_GETOPT_NAME_MAX + 1];

    if (argv == nullptr || optind < 0 || optind >= argc)
        return nullptr;
    const char* arg = argv[optind];
    if (arg == nullptr || arg[0] != '-')
        return nullptr;
    if (arg[1] == '-') {
        optind++;
        return nullptr;
    }
    // A lone "-" keeps its dash, so it matches only if spec lists "-" as a name; otherwise it ends
    // as an illegal option.
    const char* opt = arg[1] == '\0' ? arg : arg + 1;
    if (spec == nullptr)
        return nullptr;
    optarg = nullptr;
    const char* prog = argv[0] != nullptr ? argv[0] : "";
    size_t optLen = strlen(opt);

    const char* p = spec;
    while (*p != '\0') {
        size_t nameLen = strcspn(p, "|:");
        char kind = p[nameLen];
        if (kind == '\0')
            return optErrorResult;  // a name without its "|" or ":" ends the list
        // The first name in spec that begins the argument decides. With "V|h|d:", "-dlog" fails on
        // V and h, then matches d with nameLen 1 and leaves "log" as its argument. With "V|Ver|",
        // "-Ver" would stop at V and be refused for having an argument, hence the longest-first
        // order.
        if (optLen >= nameLen && strncmp(opt, p, nameLen) == 0) {
            if (optLen == nameLen) {
                if (kind == ':') {
                    if (optind + 1 >= argc || argv[optind + 1] == nullptr) {
                        // The error returns leave optind on the failing argument, so a caller that
                        // goes on after ":" without moving it gets the same error again.
                        reportOptError(errMsg, errMsgSize,
                                       "%s: option requires an argument -- %s\n", prog, opt);
                        return optErrorResult;
                    }
                    optarg = argv[optind + 1];
                    optind++;
                }
                optind++;
                return keepName(exactName, p, nameLen);
            }
            if (kind == ':') {
                // The argument points into argv itself, not into a copy, and stays usable as long
                // as that string does.
                optarg = const_cast<char*>(opt + nameLen);
                optind++;
                return keepName(prefixName, p, nameLen);
            }
            // The name inside spec ends at a "|" or ":" and not at a null byte, so "%s" needs a
            // copy.
            std::string name(p, nameLen);
            reportOptError(errMsg, errMsgSize, "%s: option cannot have an argument -- %s\n",
                           prog, name.c_str());
            return optErrorResult;
        }
        p += nameLen + 1;
    }
    reportOptError(errMsg, errMsgSize, "%s: illegal option -- %s\n", prog, opt);
    return optErrorResult;
}

// Works through a group one letter per call. For "-ab" at index 1 with letters "ab", the first
// call returns 'a' and leaves place at "b" and linux_optind at 1; the second returns 'b', finds
// the group used up and moves linux_optind to 2.
int linux_getopt(int argc, char* const* argv, const char* letters) {
    if (argv != placeArgv || linux_optind != placeIndex)
        place = "";
    if (*place == '\0') {
        if (argv == nullptr || letters == nullptr || linux_optind < 0 || linux_optind >= argc ||
            argv[linux_optind] == nullptr || argv[linux_optind][0] != '-')
            return linuxGetoptReturn(-1);
        const char* arg = argv[linux_optind];
        if (arg[1] == '\0')
            return linuxGetoptReturn(-1);
        if (arg[1] == '-') {
            linux_optind++;
            return linuxGetoptReturn(-1);
        }
        place = arg + 1;
        placeArgv = argv;
        placeIndex = linux_optind;
    }

    linux_optopt = (unsigned char)*place++;
    // The colon is the marker for "takes an argument" in letters, so as an option it must be
    // refused before strchr could find it there.
    const char* spec = linux_optopt == ':' ? nullptr : strchr(letters, linux_optopt);
    if (spec == nullptr) {
        if (linux_optopt == '-')
            return linuxGetoptReturn(-1);
        if (*place == '\0')
            linux_optind++;
        if (linux_opterr)
            fprintf(stderr, "%s: illegal option -- %c\n", baseName(argv[0]), linux_optopt);
        // Records the index even after an unknown letter, so that the next call goes on with the
        // rest of the group: "-xa" reports x and then still returns 'a'.
        placeIndex = linux_optind;
        return linuxGetoptReturn('?');
    }

    if (spec[1] != ':') {
        linux_optarg = nullptr;
        if (*place == '\0')
            linux_optind++;
    } else {
        if (*place != '\0') {
            linux_optarg = const_cast<char*>(place);
        } else if (++linux_optind >= argc || argv[linux_optind] == nullptr) {
            // Reached when the next index is past the end or holds null, so the following call
            // returns -1 unless the caller moves linux_optind.
            place = "";
            if (linux_opterr)
                fprintf(stderr, "%s: option requires an argument -- %c\n", baseName(argv[0]),
                        linux_optopt);
            return linuxGetoptReturn('?');
        } else {
            linux_optarg = argv[linux_optind];
        }
        place = "";
        linux_optind++;
    }
    placeIndex = linux_optind;
    return linuxGetoptReturn(linux_optopt);
}

// Splits in one pass with two pointers into the same text. The line a "b c" d gives three words:
// a, b c and d. Quotes may open in the middle of a word, so x"y z" is the single word xy z, and a
// pair with nothing between them gives an empty word. An unclosed quote runs to the end of the
// text. When memory runs out, text may already have been altered.
char** parseCommandArgs(const char* first, char* text) {
    size_t cap = 10;
    size_t n = 0;
    auto** argv = static_cast<char**>(malloc(cap * sizeof(char*)));
    if (argv == nullptr)
        return nullptr;
    auto push = [&](char* word) -> bool {
        if (n + 1 >= cap) {  // keep room for the closing null
            auto** bigger = static_cast<char**>(realloc(argv, cap * 2 * sizeof(char*)));
            if (bigger == nullptr)
                return false;
            argv = bigger;
            cap *= 2;
        }
        argv[n++] = word;
        return true;
    };
    if (first != nullptr && !push(const_cast<char*>(first))) {
        free(argv);
        return nullptr;
    }

    char* r = text;  // reads ahead of w: quotes and escapes only shrink the text
    char* w = text;
    while (r != nullptr) {
        while (*r == ' ' || *r == '\t')
            r++;
        if (*r == '\0')
            break;
        char* word = w;
        char quote = 0;
        while (*r != '\0') {
            char c = *r;
            // Tested before the backslash, which is therefore an ordinary character inside single
            // quotes; inside double quotes it still escapes, because that test comes later.
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    *w++ = c;
                r++;
            } else if (c == '\\') {
                if (r[1] != '\0')
                    r++;  // keep the next character as it is
                *w++ = *r++;
            } else if (quote == '"') {
                if (c == '"')
                    quote = 0;
                else
                    *w++ = c;
                r++;
            } else if (c == ' ' || c == '\t') {
                break;
            } else if (c == '\'' || c == '"') {
                quote = c;
                r++;
            } else {
                *w++ = *r++;
            }
        }
        bool separator = *r != '\0';
        *w++ = '\0';  // may overwrite the separator at r, which was read already
        if (separator)
            r++;
        if (!push(word)) {
            free(argv);
            return nullptr;
        }
        if (!separator)
            break;
    }
    argv[n] = nullptr;
    return argv;
}

const char* getCmdPathName_(const char* cmd, int* len) {
    if (cmd == nullptr) {
        if (len != nullptr)
            *len = 0;
        return nullptr;
    }
    while (*cmd == ' ' || *cmd == '\t' || *cmd == '\n')
        cmd++;
    size_t n;
    if (*cmd == '"' || *cmd == '\'') {
        char q = *cmd++;
        const char* close = strchr(cmd, q);
        // Without a closing quote the path is the whole rest of the line. The length never counts
        // the quotes.
        n = close != nullptr ? (size_t)(close - cmd) : strlen(cmd);
    } else {
        n = strcspn(cmd, "; &><|\t\n");
    }
    if (len != nullptr)
        *len = (int)n;
    return cmd;
}

int replace1stCmd_(const char* oldCmd, const char* newCmd, char* dest, int size) {
    if (oldCmd == nullptr || newCmd == nullptr || dest == nullptr || size <= 0)
        return -1;
    int oldLen = 0;
    int newLen = 0;
    const char* oldPath = getCmdPathName_(oldCmd, &oldLen);
    const char* newPath = getCmdPathName_(newCmd, &newLen);
    // Leaves room for the closing null. Replacing "/bin/ls" in "/bin/ls -l" by "/usr/bin/ls" gives
    // 10 + 11 - 7 = 14 characters, so size must be at least 15.
    if ((long)strlen(oldCmd) + newLen - oldLen >= size)
        return -1;
    // The result is complete before dest is touched, so dest may be the buffer that holds oldCmd.
    // Leading blanks and the quotes around the old path are kept; those around the new one are not
    // copied.
    std::string out(oldCmd, oldPath - oldCmd);
    out.append(newPath, newLen);
    out.append(oldPath + oldLen);
    memcpy(dest, out.c_str(), out.size() + 1);
    return 0;
}

const char* getLowestDir_(const char* path) {
    static char dir[4096];
    if (path == nullptr)
        return nullptr;
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    const char* sep = slash;
    // The later of the two separators wins, so "a/b\c" gives "a/b".
    if (back != nullptr && (sep == nullptr || back > sep))
        sep = back;
    if (sep == nullptr || sep == path)
        return nullptr;
    size_t n = sep - path;
    if (n >= sizeof dir)
        return nullptr;
    memcpy(dir, path, n);
    dir[n] = '\0';
    return dir;
}

// Sets the variable before testing for "-V", and looks for it in argv[1] alone. With "-V" there it
// does not return, so call it before work that must not be cut short.
void kx_checkOptionV(int argc, char** argv) {
    if (argv == nullptr)
        return;
    if (argv[0] != nullptr)
        putEnv("QAL_INVOKE_CMD", baseName(argv[0]));
    if (argc > 1 && argv[1] != nullptr && strcmp(argv[1], "-V") == 0) {
        fputs(dok::kVersionBanner, stderr);
        exit(0);
    }
}
