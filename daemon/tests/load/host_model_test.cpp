// Tests of the host's architecture string built from "/proc/cpuinfo", and of
// the letters-and-digits filter it uses.
#include <gtest/gtest.h>

#include <string>

#include "daemon/load/host_model.h"
#include "tests/support/fake_proc.h"

namespace {

using dok::test::FakeProc;

// Builds one processor block of the fake "/proc/cpuinfo". The "model" line with 45 stands before
// "model name" on purpose: the last model line wins, so the name reaches the result and 45 does
// not. The blank line at the end lets two blocks be joined, as the two-processor case does.
std::string processor(const std::string& family, const std::string& model, const std::string& bogomips) {
    return "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: " + family + "\nmodel\t\t: 45\nmodel name\t: " +
           model + "\nstepping\t: 7\ncpu MHz\t\t: 2600.000\nflags\t\t: fpu vme de pse tsc msr pae mce\nbogomips\t: " +
           bogomips + "\n\n";
}

TEST(HostModel, ArchitectureStringFromTheProcessorDescription) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        std::string want;
    };
    // Longer than a line may be: "model name", the tab, the colon and the space take 13 of the 126
    // characters, which leaves 113 of the 150 letters.
    const std::string longModel(150, 'M');
    // The expected form is family_speed_model. A family that starts with a digit gets an "x", the
    // speed loses its fraction (5187.85 gives 5187), and a speed of 0.99 becomes 0, which drops
    // the model too. In the last case 100 letters, "_5_" and 24 letters make 127.
    const Case cases[] = {
        {"family, speed and model name", processor("6", "Xeon E5-2670", "5187.85"), "x6_5187_XeonE52670"},
        {"the last processor listed", processor("6", "Old", "100") + processor("15", "New (R) CPU", "200.5"),
         "x15_200_NewRCPU"},
        {"without a speed the model is left out", processor("6", "Xeon", "0.99"), "x6"},
        {"a family that begins with a letter", "cpu\t\t: POWER9 (raw)\nbogomips\t: 512\nmodel\t\t: 2.3\n",
         "POWER9raw_512_23"},
        {"the family heading in any case", "CPU Family : 23\nBogoMIPS : 7000\n", "x23_7000"},
        {"without a family line", "processor\t: 0\nmodel name\t: Xeon\nbogomips\t: 5187.85\n", ""},
        {"the last model line wins", "cpu family\t: 6\nmodel name\t: Name\nmodel\t\t: 45\nbogomips\t: 1\n", "x6_1_45"},
        {"lines are taken to 126 characters", processor("6", longModel, "1"), "x6_1_" + std::string(113, 'M')},
        {"the family is cut to 113 characters", "cpu family\t: " + std::string(120, '7') + "\nbogomips\t: 5\n",
         "x" + std::string(112, '7') + "_5"},
        {"the whole is cut to 127 characters",
         "cpu family\t: " + std::string(100, 'F') + "\nmodel name\t: " + std::string(100, 'm') + "\nbogomips\t: 5\n",
         std::string(100, 'F') + "_5_" + std::string(24, 'm')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        proc.write("/proc/cpuinfo", c.cpuinfo);
        EXPECT_EQ(std::string(getHostModel()), c.want);
    }
    FakeProc proc;
    EXPECT_STREQ(getHostModel(), "") << "no file";
}

TEST(HostModel, StripIllegalCharsKeepsLettersAndDigitsInOrder) {
    struct Case {
        const char* in;
        const char* want;
    };
    for (const Case& c : {Case{"Xeon E5-2670", "XeonE52670"}, Case{"", ""}, Case{"-_ .()", ""},
                          Case{"Intel(R) Core(TM) i7", "IntelRCoreTMi7"}, Case{"\tab\n", "ab"}}) {
        // The filter takes a writable char pointer, so it is given a copy and not the literal.
        std::string s = c.in;
        EXPECT_STREQ(stripIllegalChars(s.data()), c.want) << c.in;
    }
}

}  // namespace
