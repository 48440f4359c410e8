// The communication library's part of reading the configuration: the name
// service and the host network filter follow the environment file, and the
// configuration library's readers of the cluster file resolve through it
// whatever ran before them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/seams.h"
#include "comm/client/comm_init.h"
#include "comm/client/lib_readers.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "conf/tests/conf_test_util.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/fresh_process.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_hook.h"

namespace {

using conftest::TempDir;
using conftest::writeFile;

class NsSetUp : public conftest::FreshConf {};

TEST_F(NsSetUp, ReadingConfiguresTheNameServiceAndTheHostNetFilter) {
    TempDir env;
    TempDir conf;
    writeFile(conf / "hosts", "10.1.0.5 hostA\n");
    writeFile(env / "qal.conf", "QAL_CONFDIR=" + conf.path() + "\nQAL_SERVERDIR=/srv\n" +
                                    "QAL_ENABLE_NUV=N\n"
                                    "QAL_STRIP_DOMAIN=example.org\n"
                                    "QAL_HOST_NET_FILTER=\"10.1.*.* 10.x.0.1 192.168.1-2.*\"\n");
    dok::ns_resetState();
    dok::commInit_();
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    ASSERT_NE(stripDomains_, nullptr);
    EXPECT_EQ(std::string(stripDomains_), std::string("\x0b" "example.org"));
    struct addrinfo* list = ns_getAddrinfoByName_("HostA.Example.Org");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ai_canonname, "hosta");
    ns_freeaddrinfo(list);
    // The configuration library's readers resolve host names through it too.
    char official[64];
    ASSERT_NE(kxOfficialHostNameHook, nullptr);
    EXPECT_STREQ(kxOfficialHostNameHook("HostA.Example.Org", official, sizeof official), "hosta");
    ASSERT_EQ(qalHostNetFilter.numFilters, 2);
    EXPECT_STREQ(qalHostNetFilter.filters[0], "10.1.*.*");
    EXPECT_STREQ(qalHostNetFilter.filters[1], "192.168.1-2.*");
    ASSERT_EQ(qalHostNetFilter.numBadFilters, 1);
    EXPECT_STREQ(qalHostNetFilter.badFilters[0], "10.x.0.1");
    dok::ns_resetState();
}


// Reading the configuration after the library's init, and the init after a
// reading: the name service follows the file either way.
TEST_F(NsSetUp, AnInitAfterTheReadingAppliesWhatWasRead) {
    TempDir env;
    TempDir conf;
    writeFile(conf / "hosts", "10.1.0.6 hostB\n");
    writeFile(env / "qal.conf", "QAL_CONFDIR=" + conf.path() + "\nQAL_SERVERDIR=/srv\nQAL_ENABLE_NUV=N\n");
    dok::ns_resetState();
    dok::test::ScopedHook notYet(kxEnvLoadedHook, nullptr);  // the library's init comes after the reading
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    dok::commInit_();
    struct addrinfo* list = ns_getAddrinfoByName_("hostB");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ai_canonname, "hostb");
    ns_freeaddrinfo(list);
    dok::ns_resetState();
}

// A program that only reads the configuration (no library init) and then
// looks hosts up still sees the cluster's hosts file, both ways.
TEST_F(NsSetUp, TheFirstLookUpAppliesTheConfigurationRead) {
    TempDir env;
    TempDir conf;
    writeFile(conf / "hosts", "10.1.0.7 hostC\n");
    writeFile(env / "qal.conf", "QAL_CONFDIR=" + conf.path() + "\nQAL_SERVERDIR=/srv\nQAL_ENABLE_NUV=N\n");
    dok::ns_resetState();
    dok::test::ScopedHook noInit(kxEnvLoadedHook, nullptr);
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    struct addrinfo* list = ns_getAddrinfoByName_("hostC");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ai_canonname, "hostc");
    ns_freeaddrinfo(list);

    dok::ns_resetState();
    struct sockaddr_storage addr = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.0.7", &in->sin_addr);
    char name[64] = "";
    ASSERT_NE(ns_getHostNameBySockaddr_(&addr, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "hostc");
    dok::ns_resetState();
}

// Without a hosts file in NUV_CONFDIR the name service reads QAL_CONFDIR's, and
// says so.
TEST_F(NsSetUp, APlatformHostWithoutAHostsFileUsesTheOtherDirectory) {
    TempDir env;
    writeFile(env / "qal.conf", "QAL_CONFDIR=/qc\nQAL_SERVERDIR=/qs\n");
    writeFile(env / "nuv.conf", "NUV_CONFDIR=/nc\nNUV_SERVERDIR=/ns\n");
    setNuvMode();
    dok::ns_resetState();
    dok::commInit_();
    conftest::LogCapture log;
    ASSERT_EQ(initenv_(nullptr, env.path().c_str()), 0) << kxerrno;
    EXPECT_NE(log.text().find("initenv_: could not find a hosts file in NUV_CONFDIR, using "
                              "QAL_CONFDIR."),
              std::string::npos);
    dok::ns_resetState();
}

// A program that reads the configuration and then the cluster files, in a
// process of its own, having run the library's init (as every program that
// uses the library does, before or after its reading): whether or not a
// look-up came first, the readers take the local host for the one
// VIRTUAL_HOSTNAME names, resolve every host name to its official name and
// refuse one that does not resolve.
TEST(LibReadersInAProgram, OfficialNamesWhateverRanBefore) {
    struct Case {
        const char* what;
        std::function<void()> before;
    } cases[] = {
        {"the library's init, then the reading",
         [] {
             dok::commInit_();
             ASSERT_EQ(initenv_(nullptr, nullptr), 0) << kxerrno;
         }},
        {"the reading, then the library's init",
         [] {
             // As in a program whose init comes after its reading.
             kxEnvLoadedHook = nullptr;
             kxOfficialHostNameHook = nullptr;
             dok::ns_resetState();
             ASSERT_EQ(initenv_(nullptr, nullptr), 0) << kxerrno;
             dok::commInit_();
         }},
        {"the reading, then a look-up",
         [] {
             ASSERT_EQ(initenv_(nullptr, nullptr), 0) << kxerrno;
             char official[1025];
             ns_getHostNameByName_("hostb", official, sizeof official);
         }},
    };
    const std::string sections =
        "Begin ClusterAdmins\nADMINISTRATORS = adm\nEnd ClusterAdmins\nBegin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::test::inFreshProcess([&] {
            TempDir conf;
            writeFile(conf / "hosts", "198.18.0.1 hosta.example hosta\n198.18.0.2 hostb.example hostb\n");
            writeFile(conf / "qal.cluster.c0", sections + "hostb ! ! ()\nEnd Host\n");
            writeFile(conf / "qal.cluster.c1", sections + "hostb ! ! ()\nhosta ! ! ()\nnosuch ! ! ()\nEnd Host\n");
            dok::test::useTestEnvDir();
            setenv("QAL_CONFDIR", conf.path().c_str(), 1);
            setenv("VIRTUAL_HOSTNAME", "hosta.example", 1);
            dok::test::ScopedResolver resolver;  // no name outside the hosts file resolves
            c.before();
            kxInfo info{};
            char c0[] = "c0", c1[] = "c1";
            char* clusters[] = {c0, c1};
            EXPECT_EQ(getmyclustername(clusters, 2, &info), c1);
            clusterConf* read = kx_readcluster((conf / "qal.cluster.c1").c_str(), &info);
            ASSERT_NE(read, nullptr) << kxerrno;
            std::vector<std::string> names;
            for (int i = 0; i < read->numHosts; i++)
                names.emplace_back(read->hosts[i].hostName);
            EXPECT_EQ(names, (std::vector<std::string>{"hostb.example", "hosta.example"}));
        });
    }
}

// A program of its own that runs only initenv_ and then the readers, as their
// documented use goes: the same answers as above.
TEST(LibReadersInAProgram, InitenvThenTheReadersAlone) {
    TempDir env;
    TempDir conf;
    const std::string sections =
        "Begin ClusterAdmins\nADMINISTRATORS = adm\nEnd ClusterAdmins\nBegin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
    writeFile(conf / "hosts", "198.18.0.1 hosta.example hosta\n198.18.0.2 hostb.example hostb\n");
    writeFile(conf / "qal.cluster.c0", sections + "hostb ! ! ()\nEnd Host\n");
    writeFile(conf / "qal.cluster.c1", sections + "hostb ! ! ()\nhosta ! ! ()\nnosuch.invalid ! ! ()\nEnd Host\n");
    writeFile(env / "qal.conf", "QAL_CONFDIR=" + conf.path() + "\nQAL_SERVERDIR=/srv\nQAL_ENABLE_NUV=N\n");
    dok::test::ProgramRun probe(std::string(DOK_BUILD_DIR) + "/comm/lib_readers_probe",
                                {conf / "qal.cluster.c1", "c0", "c1"},
                                {"PATH=/usr/bin:/bin", "QAL_ENVDIR=" + env.path(), "VIRTUAL_HOSTNAME=hosta.example"});
    ASSERT_EQ(probe.waitExit(), 0) << probe.err();
    EXPECT_EQ(probe.out(), "c1\nhostb.example\nhosta.example\n") << probe.err();
}
}  // namespace
