// Tests of command-line handling: both option parsers, argument splitting,
// command paths and the version option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/cmdline.h"

namespace {

// An argument vector with writable copies of its texts.
struct Args {
    // ptrs holds addresses inside texts, so texts must stay unchanged once the constructor has
    // run. A copied Args would still point at the strings of its source, which is why the case
    // tables below build each one in place.
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    explicit Args(std::initializer_list<const char*> list) : texts(list.begin(), list.end()) {
        for (std::string& t : texts)
            ptrs.push_back(t.data());
        // An argument vector ends with a null pointer by convention. argc() counts texts, so this
        // extra place is never included.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)texts.size(); }
    char** argv() { return ptrs.data(); }
};

// Makes a null pointer comparable and printable, because building a std::string from null is
// undefined.
std::string str(const char* s) {
    return s != nullptr ? s : "(null)";
}

TEST(MyGetopt, OptionsArgumentsAndErrors) {
    // A spec is a run of names, each closed by '|' when it takes no argument or by ':' when it
    // needs one: "V|d:" accepts -V alone and -d with a value. The result ":" stands for an error.
    struct Case {
        const char* spec;
        Args args;
        const char* result;  // null: no option
        const char* arg;     // expected optarg, null for none
        int optindAfter;
        const char* error;  // expected report, "" for none
    } cases[] = {
        {"V|d:", Args{"prog", "-dvalue"}, "d", "value", 2, ""},
        {"V|d:", Args{"prog", "-d", "val", "x"}, "d", "val", 3, ""},
        {"V|d:", Args{"prog", "-V", "x"}, "V", nullptr, 2, ""},
        {"V|d:", Args{"prog", "-Vx"}, ":", nullptr, 1,
         "prog: option cannot have an argument -- V\n"},
        {"V|d:", Args{"prog", "-x"}, ":", nullptr, 1, "prog: illegal option -- x\n"},
        {"V|d:", Args{"prog", "-d"}, ":", nullptr, 1, "prog: option requires an argument -- d\n"},
        {"V|d:", Args{"prog", "-"}, ":", nullptr, 1, "prog: illegal option -- -\n"},
        // The earlier prefix wins.
        {"d|dir:", Args{"prog", "-dir"}, ":", nullptr, 1,
         "prog: option cannot have an argument -- d\n"},
        {"dir:d|", Args{"prog", "-dir", "/tmp"}, "dir", "/tmp", 3, ""},
        {"dir:d|", Args{"prog", "-d"}, "d", nullptr, 2, ""},
        {"V|d:", Args{"prog", "file"}, nullptr, nullptr, 1, ""},
        {"V|d:", Args{"prog", "--", "-V"}, nullptr, nullptr, 2, ""},
        {"V|d:", Args{"prog", "--V"}, nullptr, nullptr, 2, ""},
        {"V|d:", Args{"prog"}, nullptr, nullptr, 1, ""},
        {nullptr, Args{"prog", "-V"}, nullptr, nullptr, 1, ""},
        {"V", Args{"prog", "-V"}, ":", nullptr, 1, ""},  // unterminated name: no report
        // Names are kept to 15 characters.
        {"abcdefghijklmnopqrst:", Args{"prog", "-abcdefghijklmnopqrstVALUE"}, "abcdefghijklmno",
         "VALUE", 2, ""},
    };
    for (Case& c : cases) {
        // optind is global and survives from one scan to the next, so each case has to go back to
        // 1, the first word after the program name.
        optind = 1;
        char err[256] = "";
        const char* r = my_getopt(c.args.argc(), c.args.argv(), c.spec, err, sizeof err);
        std::string label = str(c.spec) + " " + c.args.texts.back();
        EXPECT_EQ(str(r), str(c.result)) << label;
        // optarg is compared only after a real option; what it holds after an error or at the end
        // of the options is left open.
        if (c.result != nullptr && strcmp(c.result, ":") != 0) {
            EXPECT_EQ(str(optarg), str(c.arg)) << label;
        }
        // The index moves past everything consumed: "-d val" takes words 1 and 2 and leaves 3,
        // "-dvalue" leaves 2. The error cases leave it at 1, on the word that was refused.
        EXPECT_EQ(optind, c.optindAfter) << label;
        EXPECT_STREQ(err, c.error) << label;
    }
}

TEST(MyGetopt, WalksAWholeVector) {
    Args args{"prog", "-V", "-d", "x", "-dy", "rest"};
    optind = 1;
    std::vector<std::string> seen;
    const char* r;
    // Word 1 gives V, words 2 and 3 give d=x, word 4 gives d=y, and "rest" at index 5 ends the
    // loop with null.
    while ((r = my_getopt(args.argc(), args.argv(), "V|d:", nullptr, 0)) != nullptr)
        seen.push_back(std::string(r) + "=" + str(optarg));
    EXPECT_EQ(seen, (std::vector<std::string>{"V=(null)", "d=x", "d=y"}));
    EXPECT_EQ(optind, 5);
}

TEST(MyGetopt, ErrorTextStaysInsideItsBuffer) {
    std::string longOpt = "-" + std::string(300, 'x');
    Args args{"a-rather-long-program-name", longOpt.c_str()};
    // Only the first 16 of these 32 bytes are offered to the parser; the others keep their '#' and
    // so reveal a write past the given size.
    char area[32];
    memset(area, '#', sizeof area);
    optind = 1;
    EXPECT_STREQ(my_getopt(args.argc(), args.argv(), "V|", area, 16), ":");
    // The size includes the terminator, so a report cut to fit 16 bytes has 15 characters.
    EXPECT_EQ(strlen(area), 15u);
    for (size_t i = 16; i < sizeof area; i++)
        EXPECT_EQ(area[i], '#') << i;

    // Without a destination the report goes to standard error.
    optind = 1;
    testing::internal::CaptureStderr();
    my_getopt(args.argc(), args.argv(), "V|", nullptr, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("illegal option"), std::string::npos);
}

TEST(LinuxGetopt, LettersAndArguments) {
    struct Case {
        const char* letters;
        Args args;
        // An argument is the rest of the word or, if nothing is left there, the next word: "-ba"
        // gives b=a and "-ab v" gives "a b=v". An unknown letter gives '?' and the scan goes on,
        // while a lone "-" or "--" ends it; only "--" is consumed.
        std::string seen;  // letter[=argument] per call, until -1
        int optindAfter;
    } cases[] = {
        {"ab:", Args{"prog", "-a", "-bvalue", "file"}, "a b=value", 3},
        {"ab:", Args{"prog", "-ab", "v", "file"}, "a b=v", 3},
        {"ab:", Args{"prog", "-ba"}, "b=a", 2},
        {"ab:", Args{"prog", "-x", "-a"}, "? a", 3},
        {"ab:", Args{"prog", "-b"}, "?", 2},
        {"ab:", Args{"prog", "-", "-a"}, "", 1},
        {"ab:", Args{"prog", "--", "-a"}, "", 2},
        {"ab:", Args{"prog", "-a-b"}, "a", 1},
        {"a:b", Args{"prog", "-:"}, "?", 2},
        {"ab:", Args{"prog"}, "", 1},
    };
    // Keeps the '?' cases from writing to standard error. The flag is global, so it is set back to
    // 1 after the loop for the tests that expect reports.
    linux_opterr = 0;
    for (Case& c : cases) {
        linux_optind = 1;
        std::string seen;
        int ch;
        int guard = 0;
        // The guard stops a parser that never returns -1 after nine letters, so that the case
        // fails on its comparison instead of hanging.
        while ((ch = linux_getopt(c.args.argc(), c.args.argv(), c.letters)) != -1 && ++guard < 10) {
            if (!seen.empty())
                seen += " ";
            seen += (char)ch;
            if (ch != '?' && linux_optarg != nullptr)
                seen += "=" + std::string(linux_optarg);
        }
        std::string label = c.args.texts.size() > 1 ? c.args.texts[1] : "";
        EXPECT_EQ(seen, c.seen) << label;
        EXPECT_EQ(linux_optind, c.optindAfter) << label;
        // The scan was started through linux_optind alone, so equality here shows that the parser
        // also carries its position over to the standard optind.
        EXPECT_EQ(optind, linux_optind) << label;
    }
    linux_opterr = 1;
}

TEST(LinuxGetopt, ReportsWithTheProgramBaseName) {
    Args args{"/usr/bin/tool", "-x", "-b"};
    linux_optind = 1;
    testing::internal::CaptureStderr();
    // The message names "tool", not "/usr/bin/tool", and the refused letter is left in
    // linux_optopt.
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "ab:"), '?');
    EXPECT_EQ(linux_optopt, 'x');
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "ab:"), '?');
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: illegal option -- x\ntool: option requires an argument -- b\n");
}

TEST(LinuxGetopt, RewindingStartsAfresh) {
    Args args{"prog", "-a", "-bc"};
    linux_optind = 1;
    // Both letters of "-bc" share one index, so the place inside the word is remembered between
    // calls apart from linux_optind. That remembered place has to be dropped when a scan is
    // rewound.
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "abc"), 'a');
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "abc"), 'b');
    linux_optind = 1;  // a new scan while "-bc" is half read
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "abc"), 'a');
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "abc"), 'b');
    EXPECT_EQ(linux_getopt(args.argc(), args.argv(), "abc"), 'c');

    Args half{"prog", "-bc"};
    Args other{"prog", "-a"};
    linux_optind = 1;
    // Leaves the 'c' of this vector unread on purpose, with linux_optind still at 1 for the next
    // call.
    EXPECT_EQ(linux_getopt(half.argc(), half.argv(), "abc"), 'b');
    // Same position, another vector: never the rest of the old one.
    EXPECT_EQ(linux_getopt(other.argc(), other.argv(), "abc"), 'a');
    EXPECT_EQ(linux_getopt(other.argc(), other.argv(), "abc"), -1);
}

// Runs the parser on a writable copy of text and returns the words as strings. They are copied out
// before the vector is freed and buf goes away, so the result depends on neither.
std::vector<std::string> split(const char* first, const char* text) {
    std::string buf = text != nullptr ? text : "";
    char** v = parseCommandArgs(first, text != nullptr ? buf.data() : nullptr);
    std::vector<std::string> out;
    // A marker word keeps a null result distinct from a vector without words.
    if (v == nullptr) {
        out.push_back("<null>");
        return out;
    }
    for (char** p = v; *p != nullptr; p++)
        out.push_back(*p);
    free(v);
    return out;
}

TEST(ParseCommandArgs, SplitsQuotesAndEscapes) {
    using V = std::vector<std::string>;
    // first becomes the first word as it stands, or is left out when null. Single quotes keep a
    // backslash, double quotes let it escape a quote, and one at the very end stays. Quoted parts
    // join the text they touch, and '' still yields an empty word.
    struct Case {
        const char* first;
        const char* text;
        V words;
    } cases[] = {
        {nullptr, "  ls  -l\t/tmp ", V{"ls", "-l", "/tmp"}},
        {nullptr, "echo 'a b' \"c d\"", V{"echo", "a b", "c d"}},
        {nullptr, "echo \"it's\" 'say \"hi\"'", V{"echo", "it's", "say \"hi\""}},
        {nullptr, "a\\ b c", V{"a b", "c"}},
        {nullptr, "'a\\b' \"x\\\"y\"", V{"a\\b", "x\"y"}},
        {nullptr, "pre'mid dle'post", V{"premid dlepost"}},
        {nullptr, "end\\", V{"end\\"}},
        {nullptr, "\\", V{"\\"}},
        {nullptr, "'' x", V{"", "x"}},
        {nullptr, "'unterminated x", V{"unterminated x"}},
        {nullptr, "", V{}},
        {nullptr, " \t ", V{}},
        {"prog", "x y", V{"prog", "x", "y"}},
        {"prog", nullptr, V{"prog"}},
        {nullptr, nullptr, V{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.first, c.text), c.words) << str(c.text);

    // The vector grows past its first ten places.
    std::string many;
    // With 37 generated words there are 38 in all, and 39 places are needed with the closing null.
    V expect{"first"};
    for (int i = 0; i < 37; i++) {
        many += " w" + std::to_string(i);
        expect.push_back("w" + std::to_string(i));
    }
    EXPECT_EQ(split("first", many.c_str()), expect);
}

TEST(CommandPath, FindAndReplace) {
    // Leading blanks and the quotes are not part of the path. Unquoted, it ends at a blank or at
    // one of ; > < | &, and an unclosed quote runs to the end of the text.
    struct PathCase {
        const char* cmd;
        const char* path;
    } paths[] = {
        {"  /bin/ls -l", "/bin/ls"},   {"\t\n/bin/ls", "/bin/ls"}, {"\"/a b/c\" x", "/a b/c"},
        {"'/a b/c", "/a b/c"},         {"cmd;x", "cmd"},           {"cmd>f", "cmd"},
        {"cmd<f", "cmd"},              {"cmd|y", "cmd"},           {"cmd&", "cmd"},
        {"", ""},
    };
    for (const PathCase& c : paths) {
        // A length left at -1 would make the string constructor throw, so an unset length cannot
        // pass unnoticed.
        int len = -1;
        const char* p = getCmdPathName_(c.cmd, &len);
        EXPECT_EQ(std::string(p, len), c.path) << c.cmd;
    }

    // Only the path of newCmd is used, so "-x" is dropped, while blanks, quotes and arguments
    // around the old path stay.
    struct ReplaceCase {
        const char* oldCmd;
        const char* newCmd;
        const char* result;
    } replaces[] = {
        {"  /bin/ls -l > out", "/usr/bin/ls2 -x", "  /usr/bin/ls2 -l > out"},
        {"\"/a b/c\" arg", "/d", "\"/d\" arg"},
        {"/long/program/path", "p", "p"},
    };
    for (const ReplaceCase& c : replaces) {
        // The exact size with the terminator: "/d" in quotes plus " arg" is 8 characters, so 9
        // bytes. One byte less must be refused.
        size_t need = strlen(c.result) + 1;
        std::vector<char> dest(need + 8, '#');
        EXPECT_EQ(replace1stCmd_(c.oldCmd, c.newCmd, dest.data(), (int)need - 1), -1) << c.oldCmd;
        EXPECT_EQ(dest[0], '#') << "nothing written when it does not fit";
        EXPECT_EQ(replace1stCmd_(c.oldCmd, c.newCmd, dest.data(), (int)need), 0) << c.oldCmd;
        EXPECT_STREQ(dest.data(), c.result);
        EXPECT_EQ(dest[need], '#');
    }
}

TEST(CommandPath, LowestDirectory) {
    // The path is cut at its last separator, slash or backslash, whichever comes later. Without a
    // separator, or with the only one in front as in "/bin", the answer is null and not the root.
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/bin", nullptr},      {"file", nullptr},        {"/usr/bin/ls", "/usr/bin"},
        {"a\\b\\c", "a\\b"},    {"dir/x\\y", "dir/x"},    {"d\\x/y", "d\\x"},
        {"a/", "a"},            {"\\x", nullptr},         {nullptr, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(getLowestDir_(c.path)), str(c.dir)) << str(c.path);
    // A path of 5002 characters is refused with null; it is not cut to a shorter directory.
    std::string longPath = std::string(5000, 'a') + "/f";
    EXPECT_EQ(getLowestDir_(longPath.c_str()), nullptr);
}

// Runs in the child process of the exit test. Status 3 differs from the expected 0, so a return
// from the option check shows up as a failure.
void versionOption() {
    Args args{"/opt/dok/bin/dok", "-V"};
    kx_checkOptionV(args.argc(), args.argv());
    _exit(3);  // not reached
}

TEST(VersionOption, PrintsBannerAndExits) {
    // EXPECT_EXIT matches the pattern against the child's standard error, so the banner has to be
    // written there.
    EXPECT_EXIT(versionOption(), ::testing::ExitedWithCode(0),
                "DOK 1.2.7.*\n.*\n.*\n\n  binary type: linux-x86_64\n");
}

TEST(VersionOption, OtherwiseRecordsTheCommandName) {
    Args args{"/opt/dok/bin/dokadmin", "-V", "x"};
    kx_checkOptionV(2 - 1, args.argv());  // "-V" not among the counted arguments
    EXPECT_STREQ(getenv("QAL_INVOKE_CMD"), "dokadmin");
    Args later{"tool", "-Vx"};
    // "-Vx" is not the version option, so the call returns and the new name replaces the earlier
    // one.
    kx_checkOptionV(later.argc(), later.argv());
    EXPECT_STREQ(getenv("QAL_INVOKE_CMD"), "tool");
    // The environment belongs to the whole process; removing the variable keeps it from later
    // tests.
    unsetenv("QAL_INVOKE_CMD");
}

}  // namespace
