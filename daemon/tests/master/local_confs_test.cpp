// Tests of reading the local environment files into the image the
// configuration from the master compares against: the main files into block
// 0, the further files named by the GET_CONF line each into a block of its
// own, and where the image goes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/containers/vector.h"
#include "conf/env_file.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/conf_from_master.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::LogCapture;
using dok::test::ParamRows;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::writeFile;

// A null image gives an empty list. A null entry, which stands before each further file's block,
// is turned into a marker text so that it can be compared like the lines.
std::vector<std::string> imageText(void* image) {
    std::vector<std::string> out;
    char** e = static_cast<char**>(image);
    for (int i = 0, n = image != nullptr ? qal_Vector_size(image) : 0; i < n; i++)
        out.emplace_back(e[i] != nullptr ? e[i] : "<null>");
    return out;
}

class LocalConfs : public ::testing::Test {
protected:
    void SetUp() override {
        useDir(dir_);
    }
    void TearDown() override {
        // The files' paths are found once and kept: found anew after the test.
        free4initVar();
    }
    // The configuration directory is dir, for the daemon's settings and for
    // the search of the environment files, which an environment directory
    // would take first.
    void useDir(const TempDir& dir) {
        rows_.set(DP_QAL_CONFDIR, dir.path().c_str());
        rows_.set(DP_NUV_CONFDIR, dir.path().c_str());
        for (const char* name : {"QAL_ENVDIR", "NUV_ENVDIR", "NUV_CONFDIR"})
            env_.set(name, dir.path());
        // Must come after the new settings: it drops the paths kept so far, and without it the
        // next read would still go to the directory of the case before.
        free4initVar();
    }

    dok::test::EnvGuard env_;
    // Members are destroyed in reverse order, so rows_, whose settings name this directory, is
    // gone before the directory is.
    TempDir dir_;
    ParamRows rows_{dokParams};
    ScopedHook<int> platform_{nuvEnabled, 1};
};

TEST_F(LocalConfs, TheMainFilesFillBlockZeroAndEachFurtherFileABlockOfItsOwn) {
    struct Case {
        const char* name;
        int platform;
        std::string nuvConf, qalConf;
        std::vector<std::pair<std::string, std::string>> further;  // file name, text
        // Block 0 runs up to the first null, and each null opens a further file's block. A file
        // that is missing still has its null, so gone.conf and qal.site give two nulls in a row; a
        // refused or skipped name has none. In the first case A=9 takes the place of A=1 while
        // C=3, being new, goes to the end.
        std::vector<std::string> image;
        // Empty where no message is looked for; the dir marker in it stands for the case's
        // directory, known only when the case runs.
        std::string logged;
    } cases[] = {
        {"platform on: nuv.conf first, qal.conf appending and replacing",
         1,
         "# comment\nNUV_MASTER_LIST=\"m1 m2\"\nA=1\nB=\"two \\\n lines\"\n",
         "A=9\nC=3\n",
         {},
         {"NUV_MASTER_LIST=m1 m2", "A=9", "B=two lines", "C=3"},
         ""},
        {"platform off: qal.conf alone, nuv.conf not read",
         0,
         "NUV_ONLY=1\n",
         "QAL_MASTER_LIST=m1\n",
         {},
         {"QAL_MASTER_LIST=m1"},
         ""},
        {"further files after a null entry each, the main name skipped",
         1,
         "NUV_GET_CONF=\"nuv.conf qal.shared qal.site\"\n",
         "",
         {{"qal.shared", "S=1\nT=2\n"}, {"qal.site", "U=3\n"}},
         {"NUV_GET_CONF=nuv.conf qal.shared qal.site", "<null>", "S=1", "T=2", "<null>", "U=3"},
         ""},
        {"the last GET_CONF line counts; dok names no further file",
         1,
         "NUV_GET_CONF=qal.shared\n",
         "NUV_GET_CONF=Dok\n",
         {{"qal.shared", "S=1\n"}},
         {"NUV_GET_CONF=Dok"},
         ""},
        {"the platform's prefix only",
         0,
         "",
         "NUV_GET_CONF=qal.shared\nQAL_GET_CONF=\"qal.conf qal.site\"\n",
         {{"qal.shared", "S=1\n"}, {"qal.site", "U=3\n"}},
         {"NUV_GET_CONF=qal.shared", "QAL_GET_CONF=qal.conf qal.site", "<null>", "U=3"},
         ""},
        {"a name longer than 20 characters is refused, not read as its first 20; one of 20 is read",
         1,
         "NUV_GET_CONF=\"averyverylongfilename.conf abcdefghijklmnopqrst\"\n",
         "",
         {{"averyverylongfilenam", "CUT=1\n"}, {"abcdefghijklmnopqrst", "TWENTY=1\n"}},
         {"NUV_GET_CONF=averyverylongfilename.conf abcdefghijklmnopqrst", "<null>", "TWENTY=1"},
         "readLocalConfs: further configuration file <averyverylongfilename.conf> in <dir> is longer than 20 "
         "characters; ignored."},
        {"a missing further file leaves its block empty",
         1,
         "NUV_GET_CONF=\"gone.conf qal.site\"\n",
         "",
         {{"qal.site", "U=3\n"}},
         {"NUV_GET_CONF=gone.conf qal.site", "<null>", "<null>", "U=3"},
         "readLocalConf: failed to open <dir>/gone.conf for read."},
        {"a word that is no bare file name is refused",
         1,
         "NUV_GET_CONF=\"../evil qal.site\"\n",
         "",
         {{"qal.site", "U=3\n"}},
         {"NUV_GET_CONF=../evil qal.site", "<null>", "U=3"},
         "readLocalConfs: further configuration file <../evil> in <dir> is not a file name; ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no file of an earlier case is found by a later
        // one.
        TempDir dir;
        useDir(dir);
        // Chooses the main files and the prefix of the GET_CONF line: 1 reads nuv.conf, then
        // qal.conf, and obeys NUV_GET_CONF; 0 reads qal.conf alone and obeys QAL_GET_CONF.
        nuvEnabled = c.platform;
        writeFile(dir / "nuv.conf", c.nuvConf);
        writeFile(dir / "qal.conf", c.qalConf);
        for (const auto& [name, text] : c.further)
            writeFile(dir / name, text);
        LogCapture log;
        void* image = nullptr;
        // The result is 0 in the cases with a refused name or a missing file too: these are logged
        // and the other files are still read.
        ASSERT_EQ(readLocalConfs(&image), 0);
        EXPECT_EQ(imageText(image), c.image);
        EXPECT_EQ(localConfImage, nullptr) << "an image asked for leaves the daemon's alone";
        std::string line = c.logged;
        // The marker is 5 characters long. Only the first one is replaced, which is enough as no
        // expected line holds two.
        if (size_t p = line.find("<dir>"); p != std::string::npos)
            line.replace(p, 5, dir.path());
        if (!line.empty()) {
            EXPECT_EQ(log.levelOf(line), LOG_ERR) << log.text();
        }
        // An image handed out belongs to the caller, who frees it once its text has been compared.
        dok::freeConfImage(image);
    }
}

// With no image asked for, the new image replaces the daemon's own.
TEST_F(LocalConfs, WithoutAnOutParameterTheDaemonsImageIsReplaced) {
    writeFile(dir_ / "nuv.conf", "A=1\n");
    ASSERT_EQ(readLocalConfs(nullptr), 0);
    EXPECT_EQ(imageText(localConfImage), std::vector<std::string>{"A=1"});
    // The same path is written again, with no free4initVar in between: only the paths are kept,
    // and the file's text is read anew on each call.
    writeFile(dir_ / "nuv.conf", "A=2\n");
    ASSERT_EQ(readLocalConfs(nullptr), 0);
    EXPECT_EQ(imageText(localConfImage), std::vector<std::string>{"A=2"});
}

}  // namespace
