// The cluster model built from each fixture configuration, as dokmodel_dump
// prints it: load indices, resources, clusters, hosts, instances, checksums,
// check error and log.
#include <gtest/gtest.h>

#include <pwd.h>
#include <string>

#include "daemon/model/conf_open.h"
#include "daemon/tests/dok_run.h"

namespace {

using daemontest::Fixture;

// The checksum of a fixture's file.
std::string checksumOf(const Fixture& f, const std::string& file) {
    unsigned short sum = 0;
    EXPECT_EQ(configCheckSum((f.dir() + "/" + file).c_str(), &sum), 0) << file;
    return std::to_string(sum);
}

void expectHas(const std::string& out, const std::string& part) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
}

TEST(ModelDump, OneHostInEitherMode) {
    struct Case {
        const char* fixture;
        const char* mode;
        const char* clusterFile;
        const char* sharedFile;
    } cases[] = {{"model_plain", "plain", "qal.cluster.c1", "qal.shared"},
                 {"model_platform", "platform", "nuv.cluster.c1", "nuv.shared"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Fixture f{c.fixture};
        auto r = f.dump("hosta");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expectHas(r.out, std::string("mode=") + c.mode + " masterCandidate=1 candidates=1\n");
        expectHas(r.out, "initTypeModel=");
        expectHas(r.out, "cluster 0 c1 status=0xc090001 checkSum=" + checksumOf(f, c.clusterFile) +
                             " servers=1 clients=0 numIndx=11 manager=root managerId=0 admins=root(0) ");
        // Type and model detected: the platform's type; the model as this
        // processor gives it.
        expectHas(r.out, "    server 0 hosta type=2 model=");
        // The local host: unavailable until its first sample of its own load.
        expectHas(r.out, " flags=0x19 status=0x10000 busy=00000000 inClusterFile=1 windows=- resClass=0x1 "
                         "thresholds=2.14748e+09,3.5,");
        expectHas(r.out, " statInfo=X86_64/");
        expectHas(r.out, "instance osname value=linux hosts=hosta\n");
        expectHas(r.out, "localHost=hosta\nsharedCheckSum=" + checksumOf(f, c.sharedFile) +
                             "\nexchIntvl=15\ndok_CheckError=0\n");
        // Without a live directory the engine has nowhere to save and says nothing of it.
        EXPECT_EQ(r.out.find("Live reconfiguration will save"), std::string::npos) << r.out;
    }
}

TEST(ModelDump, ThreeHostsWithASharedLoadIndex) {
    Fixture f{"model_three"};
    struct passwd* daemonUser = getpwnam("daemon");
    const std::string daemonId = daemonUser != nullptr ? std::to_string(daemonUser->pw_uid) : "-1";
    for (const char* me : {"hosta", "hostb"}) {
        SCOPED_TRACE(me);
        auto r = f.dump(me);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expectHas(r.out, "mode=plain masterCandidate=1 candidates=2\n");
        // The licences are shared by two hosts: no longer a load index, the
        // last resource, a numeric name of the short record.
        expectHas(r.out, "li numIndx=12 numUsrIndx=1\n");
        expectHas(r.out, "  li 11 scratch increasing=1 ");
        EXPECT_EQ(r.out.find("  li 12 "), std::string::npos) << r.out;
        expectHas(r.out, "  res 29 licenses type=1 order=1 flags=0x80ca interval=30\nshortInfo nRes=3 bigmem osname "
                         "licenses string=00000002 numeric=00000004\n");
        expectHas(r.out, "cluster 0 c1 status=0xc090001 checkSum=" + checksumOf(f, "qal.cluster.c1") +
                             " servers=3 clients=0 numIndx=12 manager=root managerId=0 admins=root(0),daemon(" +
                             daemonId + ") ");
        // The servers in master-list order; each keeps its own threshold of
        // scratch, now index 11.
        size_t a = r.out.find("    server 0 hosta ");
        size_t b = r.out.find("    server 1 hostb type=3 model=4 flags=0x1 ");
        size_t c = r.out.find("    server 2 hostc type=2 model=2 flags=0x1 ");
        ASSERT_NE(a, std::string::npos) << r.out;
        ASSERT_NE(b, std::string::npos) << r.out;
        ASSERT_NE(c, std::string::npos) << r.out;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        expectHas(r.out.substr(a, b - a), ",-2.14748e+09,100 ");
        expectHas(r.out.substr(b, c - b), "windows=8:00-18:00 ");
        expectHas(r.out.substr(b, c - b), ",-2.14748e+09,200 ");
        expectHas(r.out, "instance licenses value=- hosts=hosta,hostb\n");
        expectHas(r.out, std::string("localHost=") + me + "\n");
        expectHas(r.out, "dok_CheckError=0\n");
    }
    // A host outside the master list builds no model of its own.
    EXPECT_EQ(f.dump("hostc").status, 3);
}

TEST(ModelDump, TwoClustersExchangingWithEachOther) {
    Fixture f{"model_multi"};
    struct Case {
        const char* me;
        std::string local;
        std::string remote;
    } cases[] = {
        // hosta: c2 takes part, is equivalent, is cached 30 seconds and its
        // work is accepted.
        {"hosta", "cluster 0 c1 status=0xc090001 checkSum=" + checksumOf(f, "qal.cluster.c1"),
         "cluster 1 c2 status=0xe010002 checkSum=0 servers=0 "},
        // hostd: c1 takes part, is not equivalent and its interactive work
        // is refused.
        {"hostd", "cluster 1 c2 status=0xc090001 checkSum=" + checksumOf(f, "qal.cluster.c2"),
         "cluster 0 c1 status=0x8010002 checkSum=0 servers=0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.me);
        auto r = f.dump(c.me, {std::string("QAL_MASTER_LIST=") + c.me});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expectHas(r.out, c.local);
        expectHas(r.out, c.remote);
        expectHas(r.out, "dok_CheckError=0\n");
    }
    EXPECT_NE(f.dump("hosta").out.find("cacheInterval=30 "), std::string::npos);
}

}  // namespace
