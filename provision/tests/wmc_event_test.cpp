// The event record codec: every record type against the golden file and
// back, lines that must be rejected (and what may follow them), the version
// rule of ACTION_NEW, the header and a cut-off last line, and the handle
// reader's reasons.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/lines.h"
#include "provision/tests/wmc_event_samples.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

const std::string kHeader = "#80" + std::string(76, ' ') + "\n";

// DOK_TEST_DATA is set by the build, so the test does not depend on the directory it is started
// in.
std::string golden() {
    return std::string(DOK_TEST_DATA) + "/events.golden";
}

// Reads every record of a file with the stream reader, null entries for the
// rejected lines.
std::vector<EventPtr> readAll(const std::string& path) {
    // The entries stand in file order, one for each line after the header. A header, a rejected
    // line and a good one give two entries: null, then the record.
    std::vector<EventPtr> out;
    UniqueFile fp(fopen(path.c_str(), "r"));
    // EXPECT does not leave the function, so the loop condition checks fp again and a file that
    // failed to open gives an empty list.
    EXPECT_NE(fp, nullptr);
    int lineNum = 0;
    // The guard ends the loop after 1000 lines should the reader ever stop making progress without
    // reporting the end.
    for (int guard = 0; fp != nullptr && guard < 1000; guard++) {
        // The reader returns null both for a rejected line and at the end of the file. Only a
        // rejected line moves lineNum, so an unchanged number means the end.
        int before = lineNum;
        wmc_eventrec_t* r = _wmc_get_event_record_ex(fp.get(), &lineNum);
        if (r == nullptr && lineNum == before)
            break;
        EventPtr copy;
        if (r != nullptr) {
            // The stream reader's record is copied and not freed here, unlike the one from the
            // handle reader, which the caller takes over.
            copy.reset(newEventRecord());
            memcpy(copy.get(), r, sizeof *r);
            // memcpy copied only the pointer to the host list. The copy needs a list and names of
            // its own, or two records would refer to the same memory and the copy's deleter would
            // free what it does not own.
            if (r->type == WMC_EVENT_TEMPLATE && r->tmpl.nhosts > 0) {
                copy->tmpl.hosts = static_cast<char**>(calloc(r->tmpl.nhosts, sizeof(char*)));
                for (int i = 0; i < r->tmpl.nhosts; i++)
                    copy->tmpl.hosts[i] = strdup(r->tmpl.hosts[i]);
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

// Writes the samples and compares the bytes with the golden file, then reads the golden file with
// both readers. A mistake made alike in writing and reading would still show against the fixed
// bytes.
TEST(EventCodec, EveryTypeMatchesTheGoldenFileAndReadsBack) {
    TempDir dir;
    std::string path = dir / "events";
    {
        // The inner block closes the stream, which flushes its buffer, before the file is
        // compared.
        UniqueFile fp(fopen(path.c_str(), "w"));
        fputs(kHeader.c_str(), fp.get());
        for (int t = 1; t <= kWmcEventTypeCount; t++)
            ASSERT_EQ(_wmc_puteventrec(fp.get(), sampleRecord(t).get()), 0) << t;
    }
    EXPECT_EQ(fileText(path), fileText(golden()));

    std::vector<EventPtr> read = readAll(golden());
    // Must stop the test on a mismatch, as the loop below indexes read up to the type count.
    ASSERT_EQ(read.size(), static_cast<size_t>(kWmcEventTypeCount));
    for (int t = 1; t <= kWmcEventTypeCount; t++) {
        EXPECT_TRUE(sameRecord(read[t - 1].get(), sampleRecord(t).get())) << "type " << t;
        // Type 5 names a machine instead of a request. Type 10, the switch record, has a reqID
        // field, but the lookup is expected to return null for it too.
        bool hasReq = (t >= 1 && t <= 4) || (t >= 6 && t <= 9);
        EXPECT_EQ(wmc_event_retrieve_req_id(read[t - 1].get()) != nullptr, hasReq) << t;
    }

    // The line-file reader gives the same records and then the end.
    lineFile* lf = _openfile_(golden().c_str(), "r", 0, 0, 0);
    ASSERT_NE(lf, nullptr);
    int lineNum = 0;
    for (int t = 1; t <= kWmcEventTypeCount; t++) {
        wmc_eventrec_t* r = nullptr;
        ASSERT_EQ(_wmc_get_event_record_by_handler(lf, &lineNum, &r), 0) << t;
        // The handle reader gives the record away: it is owned here and freed at the end of each
        // round, host list included.
        EventPtr owned(r);
        EXPECT_TRUE(sameRecord(r, sampleRecord(t).get())) << "type " << t;
    }
    wmc_eventrec_t* none = nullptr;
    // 2 means the end of the file, apart from 0 for a record and -1 for a bad line. lineNum must
    // stay at the last record's number, with the header left out.
    EXPECT_EQ(_wmc_get_event_record_by_handler(lf, &lineNum, &none), 2);
    EXPECT_EQ(lineNum, kWmcEventTypeCount);
    _closefile_(lf);
}

TEST(EventCodec, UnknownTypeIsNotWritten) {
    ModuleLog log;
    TempDir dir;
    UniqueFile fp(fopen((dir / "x").c_str(), "w"));
    EventPtr r(newEventRecord());
    // The first number after the known types 1..13.
    r->type = 14;
    EXPECT_EQ(_wmc_puteventrec(fp.get(), r.get()), -1);
    EXPECT_TRUE(log.has("_wmc_puteventrec: Unknown event type <14>"));
}

// One line between the header and a good sentinel record: whether it is
// read, and a check of what was read.
struct LineCase {
    // Shown through SCOPED_TRACE, so a failure inside the loop or a check names its case.
    const char* name;
    std::string line;
    bool accepted;
    // Null where there is nothing to look at; it runs only when the line gave a record.
    std::function<void(const wmc_eventrec_t&)> check;
};

// A rejected line must use up exactly its own text. If the reader took too much or too little, the
// sentinel after it would be lost or the number of entries would not be 2.
TEST(EventCodec, LinesAreReadOrRejectedAndTheNextLineIsReadAfterThem) {
    const std::string sentinel = "\"PROVREQ_CLEAN\" \"9.2\" 5 \"sentinel\"";
    // The body of an ACTION_NEW line from the request ID on, with the checkpoint name as its last
    // field. It starts with a blank because it is appended directly to the time.
    const std::string chk = " \"105\" 1 2 3 15 4 \"m\" 2 512 \"t1\" \"hv1\" \"hv2\" \"/ck/f\"";
    // Length limits come in pairs around the edge: a version of 11 characters is read and one of
    // 12 rejected, a request ID of 63 is read and one of 64 rejected. Too long a value is refused
    // on reading, whereas the logging operations cut it before writing.
    const std::vector<LineCase> cases = {
        {"type name of 20", "\"ABCDEFGHIJKLMNOPQRST\" \"9.2\" 1 \"r\"", false, nullptr},
        {"unknown type name", "\"PROVREQ_OLD\" \"9.2\" 1 \"r\"", false, nullptr},
        {"version of 12", "\"PROVREQ_CLEAN\" \"123456789012\" 1 \"r\"", false, nullptr},
        {"version of 11", "\"PROVREQ_CLEAN\" \"12345678901\" 1 \"r\"", true,
         [](const wmc_eventrec_t& r) { EXPECT_STREQ(r.version, "12345678901"); }},
        {"reqID of 64", "\"PROVREQ_CLEAN\" \"9.2\" 1 \"" + std::string(64, 'r') + "\"", false, nullptr},
        {"reqID of 63", "\"PROVREQ_CLEAN\" \"9.2\" 1 \"" + std::string(63, 'r') + "\"", true,
         [](const wmc_eventrec_t& r) { EXPECT_EQ(strlen(r.provreqClean.reqID), 63u); }},
        {"tabs between fields", "\"PROVREQ_DEL\"\t\"9.2\"\t5\t\"r\"\t7", true,
         [](const wmc_eventrec_t& r) {
             EXPECT_STREQ(r.provreqDel.reqID, "r");
             EXPECT_EQ(r.provreqDel.flags, 7);
             EXPECT_EQ(r.time, 5);
         }},
        {"doubled quote", "\"PROVREQ_CLEAN\" \"9.2\" 1 \"a\"\"b\"", true,
         [](const wmc_eventrec_t& r) { EXPECT_STREQ(r.provreqClean.reqID, "a\"b"); }},
        {"unclosed quote", "\"PROVREQ_CLEAN\" \"9.2\" 1 \"abc", false, nullptr},
        {"bad time", "\"PROVREQ_CLEAN\" \"9.2\" x1 \"r\"", false, nullptr},
        {"number past 32 bits", "\"PROVREQ_DEL\" \"9.2\" 1 \"r\" 99999999999", false, nullptr},
        {"number with a tail", "\"PROVREQ_DEL\" \"9.2\" 1 \"r\" 12x", false, nullptr},
        {"missing number", "\"PROVREQ_DEL\" \"9.2\" 1 \"r\"", false, nullptr},
        {"old ACTION_NEW ignores its checkpoint", "\"ACTION_NEW\" \"1.0\" 1" + chk, true,
         [](const wmc_eventrec_t& r) {
             // The line does hold a checkpoint name, but for a version before 9.2 it is left
             // unread and the record is still accepted. The next case shows that 9.11 counts as
             // before 9.2, so the part after the dot is not compared as a whole number.
             EXPECT_STREQ(r.actionNew.sourcehv, "hv2");
             EXPECT_STREQ(r.actionNew.chkpntfilename, "");
         }},
        {"ACTION_NEW of 9.11 ignores it too", "\"ACTION_NEW\" \"9.11\" 1" + chk, true,
         [](const wmc_eventrec_t& r) { EXPECT_STREQ(r.actionNew.chkpntfilename, ""); }},
        {"ACTION_NEW of 9.2 reads it", "\"ACTION_NEW\" \"9.2\" 1" + chk, true,
         [](const wmc_eventrec_t& r) {
             EXPECT_STREQ(r.actionNew.chkpntfilename, "/ck/f");
             EXPECT_EQ(r.actionNew.memory, 512);
             EXPECT_EQ(r.actionNew.opcode, 15);
         }},
        {"ACTION_NEW of 9.2 needs it",
         "\"ACTION_NEW\" \"9.2\" 1 \"105\" 1 2 3 15 4 \"m\" 2 512 \"t1\" \"hv1\" \"hv2\"", false, nullptr},
        {"HOSTCTRL opCode 3", "\"HOSTCTRL\" \"9.2\" 1 \"hv1\" 3", false, nullptr},
        {"HOSTCTRL opCode 2", "\"HOSTCTRL\" \"9.2\" 1 \"hv1\" 2", true,
         [](const wmc_eventrec_t& r) { EXPECT_EQ(r.hostCtrl.opCode, 2); }},
        {"TEMPLATE without hosts", "\"TEMPLATE\" \"9.2\" 1 \"t\" \"n\" 0 1 \"rg\" 0", true,
         [](const wmc_eventrec_t& r) {
             // With a count of 0 no list is allocated, so code that walks the hosts must go by
             // nhosts and not expect a pointer.
             EXPECT_EQ(r.tmpl.nhosts, 0);
             EXPECT_EQ(r.tmpl.hosts, nullptr);
             EXPECT_STREQ(r.tmpl.resGroup, "rg");
         }},
        {"TEMPLATE with two hosts", "\"TEMPLATE\" \"9.2\" 1 \"t\" \"n\" 0 2 \"\" 2 \"h1\" \"h2\"", true,
         [](const wmc_eventrec_t& r) {
             // ASSERT leaves only this lambda, which is enough to keep hosts[1] from being read
             // when the count is wrong.
             ASSERT_EQ(r.tmpl.nhosts, 2);
             EXPECT_STREQ(r.tmpl.hosts[1], "h2");
         }},
        {"TEMPLATE with too few hosts", "\"TEMPLATE\" \"9.2\" 1 \"t\" \"n\" 0 2 \"\" 2 \"h1\"", false, nullptr},
        {"TEMPLATE with a huge count", "\"TEMPLATE\" \"9.2\" 1 \"t\" \"n\" 0 2 \"\" 2000000000 \"h1\"", false,
         nullptr},
        {"TEMPLATE host name of 40", "\"TEMPLATE\" \"9.2\" 1 \"t\" \"n\" 0 2 \"\" 1 \"" + std::string(40, 'h') + "\"",
         false, nullptr},
        {"MACHINE without its last number",
         "\"MACHINE\" \"9.2\" 1 \"i\" \"n\" 1 1 \"h\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" \"\" 0 1 2 3 4 5", false,
         nullptr},
        {"empty line", "", false, nullptr},
    };
    // Lives across the whole table, so the messages checked after the loop may come from any of
    // its cases.
    ModuleLog log;
    TempDir dir;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "events";
        // The same path is written anew for each case, so a file holds one case's line and the
        // sentinel and nothing from the case before.
        writeFile(path, kHeader + c.line + "\n" + sentinel + "\n");
        std::vector<EventPtr> read = readAll(path);
        // A rejected line still has its null entry, hence two entries for accepted and rejected
        // cases alike.
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0] != nullptr, c.accepted);
        if (read[0] != nullptr && c.check)
            c.check(*read[0]);
        ASSERT_NE(read[1], nullptr);
        EXPECT_STREQ(read[1]->provreqClean.reqID, "sentinel");
    }
    EXPECT_TRUE(log.has("_wmc_get_event_record_ex: Invalid line <1>"));
    // Comes from the case with a type name of 20 characters. The message quotes the whole line and
    // the field that failed, here etype.
    EXPECT_TRUE(log.has("failed _wmc_copyQStr <\"ABCDEFGHIJKLMNOPQRST\" \"9.2\" 1 \"r\"> etype at line <1>"));
    EXPECT_TRUE(log.has("_wmc_readHostControl: Invalid HOSTCTRL record"));
}

TEST(EventCodec, HeaderOnlyFileAndCutLastLineGiveNoRecord) {
    ModuleLog log;
    TempDir dir;
    std::string path = dir / "events";
    writeFile(path, kHeader);
    EXPECT_TRUE(readAll(path).empty());
    lineFile* lf = _openfile_(path.c_str(), "r", 0, 0, 0);
    ASSERT_NE(lf, nullptr);
    int lineNum = 0;
    wmc_eventrec_t* r = nullptr;
    // A file with only the header is at its end, not faulty: the result is 2, not -1.
    EXPECT_EQ(_wmc_get_event_record_by_handler(lf, &lineNum, &r), 2);
    _closefile_(lf);

    // A writer stopped in the middle of "... 123\n": the number it left
    // would read as another value.
    writeFile(path, kHeader + "\"PROVREQ_DEL\" \"9.2\" 1 \"a\" 7\n\"PROVREQ_DEL\" \"9.2\" 1 \"b\" 12");
    // The last line has no line break, so its 12 may be the start of 123. It is counted, which
    // gives the second entry, but yields no record.
    std::vector<EventPtr> read = readAll(path);
    ASSERT_EQ(read.size(), 2u);
    ASSERT_NE(read[0], nullptr);
    EXPECT_STREQ(read[0]->provreqDel.reqID, "a");
    EXPECT_EQ(read[1], nullptr);
    EXPECT_TRUE(log.has("is incomplete; ignored"));
}

// For a bad type, version or time the reader names the field; when the body is at fault it quotes
// the whole line, as in the last case.
TEST(EventCodec, HandleReaderNamesWhatWasWrong) {
    struct Case {
        std::string line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"\"NOPE\" \"9.2\" 1 \"r\"", "bad eventType"},
        {"\"PROVREQ_CLEAN\" \"1234567890123\" 1 \"r\"", "bad eventVersion"},
        {"\"PROVREQ_CLEAN\" \"9.2\" t \"r\"", "bad eventTimeStamp"},
        {"\"PROVREQ_DEL\" \"9.2\" 1 \"r\" z", "\"PROVREQ_DEL\" \"9.2\" 1 \"r\" z"},
    };
    ModuleLog log;
    TempDir dir;
    std::string path = dir / "events";
    for (const Case& c : cases) {
        writeFile(path, kHeader + c.line + "\n");
        lineFile* lf = _openfile_(path.c_str(), "r", 0, 0, 0);
        ASSERT_NE(lf, nullptr);
        int lineNum = 0;
        wmc_eventrec_t* r = nullptr;
        EXPECT_EQ(_wmc_get_event_record_by_handler(lf, &lineNum, &r), -1) << c.line;
        EXPECT_EQ(r, nullptr);
        _closefile_(lf);
        // The log is not cleared between cases, but the reasons differ, so a message left by an
        // earlier case cannot satisfy a later one.
        EXPECT_TRUE(log.has("Reading event file <" + path + "> at line <1>, Bad event format: " + c.reason))
            << log.text();
    }
}

// The quote, the line break, the apostrophe and the carriage return each become one blank, so the
// text keeps its length. The quote and line break after full thus give two blanks, and so do the
// apostrophe and carriage return at the end.
TEST(EventCodec, FailureMessageIsWrittenWithoutLineBreaksOrQuotes) {
    TempDir dir;
    std::string path = dir / "events";
    EventPtr r = sampleRecord(WMC_EVENT_PROVREQ_FINI);
    DOK_PUT(r->provreqFini.message, "disk \"full\"\non 'hv1'\r");
    {
        UniqueFile fp(fopen(path.c_str(), "w"));
        ASSERT_EQ(_wmc_puteventrec(fp.get(), r.get()), 0);
    }
    // The file starts with the record: the codec writes no header of its own, which is why the
    // golden file test puts it there first.
    EXPECT_EQ(fileText(path), "\"PROVREQ_FINI\" \"9.2\" 1002 \"101\" 1 \"disk  full  on  hv1  \"\n");
}

}  // namespace
}  // namespace dok::test
