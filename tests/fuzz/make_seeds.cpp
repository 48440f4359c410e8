// Writes the seed corpus of every fuzz target into <dir>/<target>/: the
// records and texts of the unit tests' golden cases, encoded as each target
// reads its input (selector bytes first). Run it after changing a target's
// input layout:  make_seeds tests/fuzz/corpus
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/topology.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/mc_hinfo_msg.h"
#include "comm/wire/query_msg.h"
#include "comm/net/sockaddr.h"
#include "comm/tests/wire_samples.h"
#include "comm/wire/topo_codec.h"

namespace {

using wiresample::sampleTree;

// Set once in main from the command line, before the first family function runs; seed builds each
// path below it.
std::filesystem::path root;
// Counts calls of seed, not distinct files: two seeds with the same target and name would leave
// one file but count twice. main prints it at the end.
int written = 0;

// Writes one input as root/target/name. An existing file is truncated, so a second run replaces
// the seeds in place, but nothing is deleted: a seed that was renamed here leaves its old file in
// the corpus.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    // Encoded records contain zero bytes and line feeds, so the length comes from the string's
    // size and the stream is opened in binary mode.
    out.write(bytes.data(), (std::streamsize)bytes.size());
    written++;
}

// Turns small numbers into raw bytes, keeping the low eight bits of each. A 0 becomes a real byte
// rather than the end of the text, so bytesOf({0, 2}) is two bytes long.
std::string bytesOf(std::initializer_list<int> bs) {
    std::string s;
    for (int b : bs)
        s += (char)b;
    return s;
}

// The bytes f encodes; the generator stops when an encoder refuses its sample.
template <class F>
std::string enc(const char* what, F f) {
    // The memory stream does not grow: a sample that encodes to more than 65536 bytes makes its
    // encoder fail, which ends the program below. Enlarge this buffer before adding a bigger
    // sample.
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    if (!f(&x)) {
        fprintf(stderr, "make_seeds: cannot encode %s\n", what);
        exit(1);
    }
    // xdr_getpos gives the number of bytes written so far, so the unused rest of the buffer stays
    // out of the seed. The result is a copy and outlives buf.
    return std::string(buf.data(), xdr_getpos(&x));
}

// A seed of a family target: case index, sender version, body.
template <class T>
void body(const char* target, int index, const char* name, T* rec, bool_t (*codec)(XDR*, T*, NUVHeader*),
          std::initializer_list<int> versions = {NUV_XDR_VERSION}) {
    // One file per version. The loadReply call with versions 12 and 4 beside the current one
    // writes loadReply-v12, loadReply-v4 and a third file named after NUV_XDR_VERSION, all from
    // the same record.
    for (int v : versions) {
        NUVHeader h;
        // The same v goes into the header the codec encodes with and into the second byte of the
        // seed. If they differed, the target would decode the body under another version than it
        // was written for.
        h.version = (uint8_t)v;
        std::string b = enc(name, [&](XDR* x) { return codec(x, rec, &h); });
        seed(target, std::string(name) + "-v" + std::to_string(v), bytesOf({index, v}) + b);
    }
}

// Gives record fields of type char* a writable copy, which a string literal cannot supply in C++.
// The copies are not freed; see the sanitizer option near the end.
char* dup(const char* s) {
    return strdup(s);
}

// ---- Message families ---------------------------------------------------------

void queryFamily() {
    // The number after t in each body call selects the case inside the target. It has to follow
    // the target's own order of cases, otherwise the bytes reach a codec they were not encoded
    // for.
    const char* t = "query_msg";
    char* names[] = {dup("hostA"), dup("hostB")};
    decisionReq req{0, 0, " ", 2, "select[mem>100] order[r15s]", 2, names};
    body(t, 0, "decisionReq", &req, xdr_decisionReq);
    // These entries serve three seeds: both of them in placeReply and jobXfer, and the first one
    // alone in placeEntry at the end of this function.
    placeEntry entries[] = {{"hostA", 1}, {"hostB", 2}};
    placeReply place{2, entries};
    body(t, 1, "placeReply", &place, xdr_placeReply);
    jobXfer xfer{2, "mem>100", entries};
    body(t, 2, "jobXfer", &xfer, xdr_jobXfer);

    // Twelve names and a closing null in slot 12. The li array below holds twelve values to go
    // with them, so a further index needs a new slot in both.
    char* indexNames[13];
    const char* builtin[] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem", "lic"};
    for (int i = 0; i < 12; i++)
        indexNames[i] = dup(builtin[i]);
    indexNames[12] = nullptr;
    int status[2] = {0, 4};
    float li[12] = {0.5f, 1, 2, 0.25f, 3, 10, 4, 7, 1000, 2000, 3000, 1};
    loadEntry le{"hostA", status, li};
    loadReply load{1, 12, indexNames, &le, 1, 3};
    body(t, 3, "loadReply", &load, xdr_loadReply, {NUV_XDR_VERSION, 12, 4});

    // The address and the port are kept in network byte order in the record, hence htonl and htons
    // around the constants.
    masterInfo mi{"master.example", {htonl(0x0a000001)}, htons(6879)};
    body(t, 4, "masterInfo", &mi, xdr_masterInfo);
    resItem item{"bigmem", "a large memory host", 1, 2, 3, 60};
    body(t, 5, "resItem", &item, xdr_resItem);

    // Zeroed memory matters here: the slots that are not filled below, such as hostArchs[1] and
    // modelCounts[1], then hold an empty text and 0 instead of stray bytes that would make the
    // seed differ from run to run.
    auto* info = static_cast<kxInfo*>(calloc(1, sizeof(kxInfo)));
    info->nRes = 1;
    info->resItems = &item;
    info->nTypes = 1;
    strcpy(info->hostTypes[0], "LINUX");
    info->nModels = 2;
    strcpy(info->hostModels[0], "PC200");
    strcpy(info->hostArchs[0], "x86_64");
    info->modelCounts[0] = 3;
    info->cpuFactor[0] = 2.5f;
    strcpy(info->hostModels[1], "PC100");
    info->cpuFactor[1] = 1.0f;
    info->numIndx = 12;
    info->numUsrIndx = 1;
    // info is already a pointer to the record, so it is passed without the & that the neighbouring
    // calls need.
    body(t, 6, "kxInfo", info, xdr_kxInfo);

    char* resNames[] = {dup("lic")};
    resourceInfoReq rreq{1, resNames, dup("hostA"), 0};
    body(t, 7, "resourceInfoReq", &rreq, xdr_resourceInfoReq);
    char* instHosts[] = {dup("hA"), dup("hB")};
    // Three nested levels, each with its count directly before its array: one resource, holding
    // one instance, which is on two hosts. Change a count together with its array, or the encoder
    // reads past the end.
    resInstanceEntry inst{dup("5"), 2, instHosts};
    resInfoEntry rinfo{dup("lic"), 1, &inst};
    resourceInfoReply rrep{1, &rinfo, 0};
    body(t, 8, "resourceInfoReply", &rrep, xdr_resourceInfoReply);
    body(t, 9, "placeEntry", &entries[0], xdr_placeEntry);
}

// The name table and host record of the host information tests, with a tree
// and a window text.
struct HostSample {
    wiresample::Table names;
    wiresample::Host host;
    // Shorthands for the records inside names and host, which are declared first and so exist when
    // the references are bound. A copied HostSample would still refer to the records of its
    // source, so use the object in place.
    shortKxInfo& table = names.t;
    shortHInfo& h = host.h;
    HostSample() {
        // The record and the sample around it get the same tree, so both pointers name one object
        // and neither keeps what it held before.
        host.h.tree = host.tree = sampleTree();
        strcpy(host.windows, "8:00-18:00");
    }
};

void hinfoFamily() {
    // The indexes follow the cases table of hinfo_msg.cpp: 0 is hostInfoReply, 1 shortKxInfo and 2
    // shortHInfoEx. Reordering that table means changing the numbers here.
    const char* t = "hinfo_msg";
    HostSample s;
    hostInfoReply reply{1, 2, &s.table, &s.h};
    // Versions 25, 17 and 6 are added so that the decoder starts from replies of older senders
    // too, not only from the current layout.
    body(t, 0, "hostInfoReply", &reply, xdr_hostInfoReply, {NUV_XDR_VERSION, 25, 17, 6});
    body(t, 1, "shortKxInfo", &s.table, xdr_shortKxInfo);
    // Written out by hand because xdr_shortHInfoEx takes the index count as a fourth argument,
    // which the codec type accepted by body has no place for.
    for (int v : {NUV_XDR_VERSION, 16}) {
        NUVHeader h;
        h.version = (uint8_t)v;
        int n = 2;
        std::string b = enc("shortHInfoEx", [&](XDR* x) { return xdr_shortHInfoEx(x, &s.h, &h, &n); });
        // The third byte is the index count for the receiver. The target takes it as 2 % 64 = 2,
        // removes it from the payload and decodes the rest with it, so it has to equal n, the
        // count used for encoding.
        seed(t, "shortHInfoEx-v" + std::to_string(v), bytesOf({2, v, 2}) + b);
    }
}

void cinfoFamily() {
    const char* t = "cinfo_msg";
    // The two names appear in the request and again in the clusterList seed, with a count of 2 in
    // both records.
    char* clusters[] = {dup("c1"), dup("c2")};
    clusterInfoReq req{dup("select[mem>1]"), 2, 0, clusters};
    body(t, 0, "clusterInfoReq", &req, xdr_clusterInfoReq);

    HostSample hs;
    // Parallel to admins: entry 0 is the id for root, entry 1 the id for alice. shortCInfo and
    // cInfo below both use the pair with nAdmins = 2, so the arrays have to grow together.
    int adminIds[] = {0, 500};
    char* admins[] = {dup("root"), dup("alice")};
    // Each map is one word with only its lowest bit set, to go with the single resource, type and
    // model announced by nRes, nTypes and nModels.
    int resMap[] = {1};
    int typeMap[] = {1};
    int modelMap[] = {1};
    // Cleared first, so the name arrays are zero-filled behind the copied texts and the fields
    // that are not assigned below are 0.
    shortCInfo sc{};
    strcpy(sc.clusterName, "c1");
    strcpy(sc.masterName, "master.example");
    strcpy(sc.clusterLabel, "label");
    sc.adminUid = 0;
    sc.status = 1;
    sc.numServers = 3;
    sc.numClients = 1;
    sc.nAdmins = 2;
    sc.adminIds = adminIds;
    sc.admins = admins;
    sc.nRes = 1;
    sc.resBitMap = resMap;
    sc.nTypes = 1;
    sc.typeBitMap = typeMap;
    sc.nModels = 1;
    sc.modelBitMap = modelMap;
    strcpy(sc.clusterText, "text");
    clusterInfoReply reply{1, &hs.table, &sc};
    body(t, 1, "clusterInfoReply", &reply, xdr_clusterInfoReply, {NUV_XDR_VERSION, 16, 6});
    // The record that was encoded inside the reply is encoded again on its own, so its codec can
    // be reached without a valid table in front of it.
    body(t, 2, "shortCInfo", &sc, xdr_shortCInfo, {NUV_XDR_VERSION, 16, 6});

    // Counted by numIndexNames alone; there is no closing null as in the index list of
    // queryFamily.
    char* indexNames[] = {dup("r15s"), dup("lic")};
    cInfo ci{};
    strcpy(ci.clusterName, "c1");
    strcpy(ci.masterName, "master.example");
    ci.status = 1;
    ci.numIndexNames = 2;
    ci.indexNames = indexNames;
    ci.nAdmins = 2;
    ci.adminIds = adminIds;
    ci.admins = admins;
    ci.nRes = 1;
    ci.resBitMap = resMap;
    // A structure copy, whereas clusterInfoReply above holds a pointer to the same table. Pointers
    // inside the table still lead to what hs uses, so hs has to live until the last body call.
    ci.shortKxInfo = hs.table;
    ci.nTypes = 1;
    ci.typeBitMap = typeMap;
    ci.nModels = 1;
    ci.modelBitMap = modelMap;
    body(t, 3, "cInfo", &ci, xdr_cInfo, {NUV_XDR_VERSION, 16, 6});
    clusterList list{2, clusters};
    body(t, 4, "clusterList", &list, xdr_clusterList);
}

// This target has a single record type, so its seeds start with the version alone and carry no
// case index. That is why they are put together here and not by body.
void mcHinfo() {
    wiresample::Hosts sample;
    jxHostInfoArray& array = sample.array;
    for (int v : {NUV_XDR_VERSION, 20, 16}) {
        NUVHeader h;
        h.version = (uint8_t)v;
        seed("mc_hinfo_msg", "hosts-v" + std::to_string(v),
             bytesOf({v}) + enc("jxHostInfoArray", [&](XDR* x) { return xdr_jxHostInfoArray(x, &array, &h); }));
    }
}

void adminFamily() {
    const char* t = "admin_msg";
    dokLock lock{500, 1, 1426400000, "alice"};
    body(t, 0, "dokLock", &lock, xdr_dokLock);
    char* extra[] = {dup("one"), dup("two")};
    qalConfFile file{"qal.cluster.c1", dup("Begin Host\nEnd Host\n"), 21, 2, extra};
    // The 21 given in the record counts the closing zero: "Begin Host\n" has 11 characters, "End
    // Host\n" has 9, and the terminator makes 21. Adjust it when the text changes.
    body(t, 1, "qalConfFile", &file, xdr_qalConfFile, {NUV_XDR_VERSION, 17});
    // keys and values are matched by position, and the update, add-host and live-configuration
    // records share them with a count of 2 each.
    char* keys[] = {dup("EXINTERVAL"), dup("ELIM_ARGS")};
    char* values[] = {dup("15"), dup("-a b")};
    qalUpdConf upd{2, keys, values};
    body(t, 2, "qalUpdConf", &upd, xdr_qalUpdConf);
    char* admins[] = {dup("root"), dup("alice")};
    qalUpdAdmins ua{2, admins};
    body(t, 3, "qalUpdAdmins", &ua, xdr_qalUpdAdmins);
    qalAddHost add{dup("hostN"), 2, keys, values, nullptr};
    body(t, 4, "qalAddHost", &add, xdr_qalAddHost);
    // Pairs a joining host should never send: a line break, a comment, an
    // unclosed group, a blank outside a group, another host's name.
    char* hostileKeys[] = {dup("resource"), dup("model"), dup("type"), dup("resourcemap"), dup("HOSTNAME")};
    // Matched by position with hostileKeys. The last pair says hostX while the record itself is
    // for hostN, which gives the input two names that disagree.
    char* hostileValues[] = {dup("big\nBegin Host"), dup("m#1"), dup("(t one"), dup("4*lic A"), dup("hostX")};
    qalAddHost hostile{dup("hostN"), 5, hostileKeys, hostileValues, nullptr};
    // Same case index as the plain qalAddHost seed, but another name, so it becomes a second file
    // instead of overwriting the first.
    body(t, 4, "qalAddHost-hostile", &hostile, xdr_qalAddHost);
    qalRemoveHost rm{dup("hostN")};
    body(t, 5, "qalRemoveHost", &rm, xdr_qalRemoveHost);
    userPasswd pw{dup("alice"), {}, {}};
    // Fills the whole array and leaves no closing zero: the field has a fixed size and is not to
    // be treated as text. The array behind it stays zeroed from the initialiser.
    memset(pw.passwdField1, 'p', sizeof pw.passwdField1);
    body(t, 6, "userPasswd", &pw, xdr_userPasswd);
    userPasswdAuth pwa{};
    // A structure copy, so it has to come after the memset above; a later change to pw would not
    // reach pwa.
    pwa.passwd = pw;
    pwa.auth.uid = 500;
    pwa.auth.gid = 100;
    strcpy(pwa.auth.user, "alice");
    body(t, 7, "userPasswdWithAuth", &pwa, xdr_userPasswdWithAuth);
    nuvActivate act{1};
    body(t, 8, "nuvActivate", &act, xdr_nuvActivate);
    nuvEdokEnv env{dup("PATH"), dup("/usr/bin:/bin")};
    body(t, 9, "nuvEdokEnv", &env, xdr_nuvEdokEnv);
    char* hosts[] = {dup("hostA"), dup("hostB")};
    dokHostAnnReq ann{2, hosts, 1};
    body(t, 10, "dokHostAnnReq", &ann, xdr_dokHostAnnReq);
    HostSample hs;
    hostInfoReply reply{1, 2, &hs.table, &hs.h};
    // The record comes in two shapes. With code 0 it carries a host reply and no message; with
    // code 3, below, it carries a message and no reply. Both go to case 11, so that each branch of
    // the codec has a seed.
    liveHostReplay ok{0, &reply, nullptr};
    body(t, 11, "liveHostReplay-ok", &ok, xdr_liveHostReplay);
    liveHostReplay bad{3, nullptr, dup("host exists")};
    body(t, 11, "liveHostReplay-error", &bad, xdr_liveHostReplay);
    qalLiveConf live{1, 2, dup("hostN"), 2, keys, values};
    body(t, 12, "qalLiveConf", &live, xdr_qalLiveConf);
}

void announceFamily() {
    const char* t = "announce_msg";
    // Two words, matching the 2 that stands before mask in the record below.
    int mask[] = {0x0f, 0xf0};
    masterReg reg{"c1", "master.example", MASTER_REG_MASK_VALID | MASTER_REG_ANN_CONF, 7, 0x1234,
                  htons(6879), 0, 2, mask, dup("1426400000.123456")};
    // In the announcement below conf is written directly behind this block, and SDOK_CONF_FOLLOWS
    // is what the block says about it.
    masterAnnSDOKConf block{SDOK_CONF_FOLLOWS, 3};

    // Starts zeroed; this is what leaves the window counts at 0 and the window lists null for the
    // days that are not filled in below.
    minSDokConfData conf{};
    int adminIds[] = {0};
    char* adminNames[] = {dup("root")};
    conf.defaultRunEdok = 1;
    conf.nClusAdmins = 1;
    conf.clusAdminIds = adminIds;
    conf.clusAdminNames = adminNames;
    conf.exchIntvl = 15;
    conf.sampleIntvl = 5;
    conf.hostInactivityLimit = 5;
    conf.masterInactivityLimit = 2;
    conf.retryLimit = 2;
    conf.keepTime = 60;
    // A local array that conf only points to, like the other arrays and links here; they all have
    // to stay in scope until the last encoding of conf.
    sdokResItem items[] = {{"lic", 1, 1, 0, 60}};
    conf.resItems = items;
    conf.nRes = 12;
    conf.numIndx = 12;
    conf.numUsrIndx = 1;
    conf.clusterCheckSum = 0x1234;
    conf.clusterText = dup("cluster");
    conf.windowText = dup("8-17");
    // The first member is the link to the next interval, so null makes this a list of one, from 8
    // to 17. windowCounts[1] is 1 accordingly; the count and the length of the list have to agree.
    windowInterval_t day{nullptr, 8, 17};
    conf.windowCounts[1] = 1;
    conf.windowLists[1] = &day;
    conf.windowTime = 1426400000;
    // Twelve values, one for each index counted by numIndx.
    float thresholds[12] = {3.5f, 3.5f, 3.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    conf.thresholds = thresholds;
    resPair inst{dup("lic"), dup("5")};
    conf.numResInstances = 1;
    conf.resInstances = &inst;
    // A linked list with a single name: the null is the link to the next one.
    sdokNameLink shared{nullptr, dup("lic")};
    conf.sharedResNames = &shared;
    conf.EDOKrestarts = 3;
    conf.EDOKdebug = 0;
    conf.EDOKblocktime = 10;

    // An announcement is several records in one stream, which body cannot write, so the loop
    // encodes them in order under one header and puts case index 0 and the version in front.
    for (int v : {NUV_XDR_VERSION, 16}) {
        NUVHeader h;
        h.version = (uint8_t)v;
        std::string b = enc("announcement", [&](XDR* x) {
            if (!xdr_masterReg(x, &reg, &h))
                return (bool_t)FALSE;
            // From version 17 on the block and the configuration stand between the registration
            // and its extension. With v = 16 this step is skipped and the extension follows the
            // registration directly, so the two seeds cover both layouts.
            if (v >= 17 && (!xdr_masterAnnSDOKConf(x, &block, &h) || !xdr_minSDokConfData(x, &conf, &h)))
                return (bool_t)FALSE;
            return xdr_masterRegExt(x, &reg, &h);
        });
        seed(t, "announcement-v" + std::to_string(v), bytesOf({0, v}) + b);
    }
    // The parts of the announcement are seeded once more as separate cases, so that each codec is
    // reached without the ones before it having to succeed.
    body(t, 1, "masterReg", &reg, xdr_masterReg, {NUV_XDR_VERSION, 7});
    body(t, 2, "masterAnnSDOKConf", &block, xdr_masterAnnSDOKConf, {NUV_XDR_VERSION, 7});
    body(t, 3, "minSDokConfData", &conf, xdr_minSDokConfData, {NUV_XDR_VERSION, 13});
    statInfo st{3, 8, 64000, 8000, 100000, 1, htons(6879), 2.5f, "LINUX", "x86_64", 2, 8, 16, 32};
    body(t, 4, "statInfo", &st, xdr_statInfo, {NUV_XDR_VERSION, 10});
    clusterReg cr{"c2", "master2.example", {htonl(0xc6120001)}, htons(6879)};
    body(t, 5, "clusterReg", &cr, xdr_clusterReg);
}

void genericCodecs() {
    const char* t = "codecs";
    char text[] = "a text field";
    // The 300 is not the length of the text: the same number is used here with 12 characters and
    // below with 280.
    stringLen sl{text, 300};
    // The plus sign turns the lambda into a plain function pointer. Without it the compiler could
    // not deduce T in body, since no conversion from a lambda is tried during deduction. The
    // lambda adapts codecs that take no header.
    body(t, 0, "stringLen", &sl, +[](XDR* x, stringLen* s, NUVHeader*) { return xdr_stringLen(x, s); });
    std::string longText(280, 'x');
    stringLen sl2{longText.data(), 300};
    body(t, 1, "stringLen2-long", &sl2, xdr_stringLen2);
    body(t, 1, "stringLen2", &sl, xdr_stringLen2);
    // 64 characters and the closing zero. The array decays to char*, so T is char and the codec
    // gets the start of the text.
    char passwd[65];
    memset(passwd, 'k', 64);
    passwd[64] = '\0';
    body(t, 2, "passwd", passwd, +[](XDR* x, char* p, NUVHeader* h) { return xdr_passwd(x, p, h); });
    // One byte more than the KX_NAMELEN passed to the codec, for the closing zero; the initialiser
    // clears everything behind the name.
    char name[KX_NAMELEN + 1] = "cluster1";
    body(t, 3, "fixedString", name, +[](XDR* x, char* n, NUVHeader*) { return dok::xdr_fixedString(x, n, KX_NAMELEN); });
    {
        // The count of the array case is the version modulo 9.
        char* names[] = {dup("hostA"), dup("hostB")};
        NUVHeader h;
        h.version = 2;
        // The second byte is both version and count: 2 % 9 = 2, the number of names encoded here.
        // Another version byte would make the target expect a different number of strings.
        seed(t, "array_string", bytesOf({4, 2}) + enc("names", [&](XDR* x) { return xdr_array_string(x, names, 64, 2); }));
    }
    uint16_t port = htons(6879);
    body(t, 5, "portno", &port, +[](XDR* x, uint16_t* p, NUVHeader*) { return xdr_portno(x, p); });
    in_addr addr{htonl(0x0a000001)};
    body(t, 6, "address", &addr, +[](XDR* x, in_addr* a, NUVHeader*) { return xdr_address(x, a); });
    time_t when = 1426400000;
    body(t, 7, "time_t", &when, +[](XDR* x, time_t* w, NUVHeader*) { return xdr_time_t(x, w); });
    // Both 32-bit halves are non-zero, so the seed exercises the upper half of the number too.
    unsigned long long big = 0x123456789abcdefull;
    body(t, 8, "ulonglong", &big, +[](XDR* x, unsigned long long* v, NUVHeader*) { return xdr_ulonglong(x, v); });
    // Negative and beyond the 32-bit range (2 to the power 32 is 4294967296), so both the sign and
    // the upper half matter.
    long long neg = -5000000000ll;
    // The indexes jump from 8 to 10 here and to 17 below. They name cases of the target and need
    // not be consecutive.
    body(t, 10, "QALlong", &neg, +[](XDR* x, long long* v, NUVHeader*) { return xdr_QALlong(x, v); });
    char* msg = dup("an error message");
    body(t, 17, "var_string", &msg, +[](XDR* x, char** s, NUVHeader*) { return xdr_var_string(x, s); });
    // The 5 counts only the characters of "bytes", without the closing zero, unlike the length in
    // the qalConfFile sample.
    lenData ld{5, dup("bytes")};
    body(t, 18, "lenData", &ld, +[](XDR* x, lenData* l, NUVHeader*) { return xdr_lenData(x, l); });
    // Has to start zeroed, as an empty set, before entries are added. The ids 3 and 9 leave a gap,
    // and the second text, at 300 characters, is much longer than the first.
    id_VarStringSet set{};
    add_VarStringSet(&set, 3, "first");
    add_VarStringSet(&set, 9, std::string(300, 'y').c_str());
    body(t, 19, "id_VarStringSet", &set, +[](XDR* x, id_VarStringSet* s, NUVHeader*) { return xdr_id_VarStringSet(x, s); });
    param_entry pe{3, dup("KEY"), dup("value"), dup("value2")};
    body(t, 20, "param_entry", &pe, +[](XDR* x, param_entry* p, NUVHeader*) { return xdr_param_entry(x, p); });
    debugReq dbg{};
    dbg.op = 5;
    dbg.level = 3;
    dbg.logClass = 0x10;
    dbg.options = 1;
    dbg.filename = dup("/tmp/log");
    strcpy(dbg.hostList, "hostA hostB");
    dbg.classNames = dup("LC_TRACE LC_COMM");
    body(t, 21, "debugReq", &dbg, xdr_debugReq, {NUV_XDR_VERSION, 23});
    qalAuth auth{};
    auth.uid = 500;
    auth.gid = 100;
    strcpy(auth.user, "alice");
    auth.kind = QAL_AUTH_EAUTH;
    // Four bytes of credential without a closing zero. The header sample, in contrast, uses
    // another kind and leaves the credential empty.
    auth.cred = {4, dup("good")};
    auth.options = 2;
    body(t, 22, "qalAuth", &auth, xdr_qalAuth, {NUV_XDR_VERSION, 5});
    pidInfo pids[] = {{{1, 2, 3, 4}}, {{5, 6, 7, 8}}};
    int ids[] = {10, 11, 12};
    // Each count stands before its array: two process records, then three ids. The same record is
    // encoded by both codecs below, as cases 23 and 24.
    jRusage ru{{1, 2, 3, 4}, 2, pids, 3, ids, 7};
    body(t, 23, "jRusage", &ru, xdr_jRusage);
    body(t, 24, "jRusage2", &ru, xdr_jRusage2);
    // The two shapes of an entry: the one numbered 1 has a single value and a null second one, the
    // one numbered 3 has both values.
    param_entry params[] = {{1, dup("A"), dup("1"), nullptr}, {3, dup("B"), dup("2"), dup("3")}};
    PKVPs kv{2, dup("section"), params};
    body(t, 25, "PKVPs", &kv, xdr_PKVPs);
    // The element codec is an extra argument that body cannot pass, so the lambda supplies it; its
    // record is the authentication block already encoded for case 22.
    body(t, 26, "arrayElement", &auth, +[](XDR* x, qalAuth* a, NUVHeader* h) {
        return xdr_arrayElement(x, a, h, reinterpret_cast<xdrproc_t>(xdr_qalAuth));
    });
}

void header() {
    NUVHeader h;
    // Fills in the header's standard fields first; the assignments below have to come afterwards
    // or they would be overwritten.
    initNUVHeader_(&h);
    h.opCode = DOK_PING;
    h.refCode = 77;
    char* text = dup("hostA");
    qalAuth auth{};
    auth.uid = 500;
    strcpy(auth.user, "alice");
    auth.kind = QAL_AUTH_IDENT;
    auth.options = 2;
    std::string plain = enc("header", [&](XDR* x) { return xdr_encodeMsg_NUV(x, nullptr, &h, nullptr, 0, nullptr); });
    // The leading byte tells the target what to ask for: bit 0 the authentication block, bit 1 the
    // body. This message has neither, hence 0; the next two use 3 for both and 2 for the body
    // alone.
    seed("header", "header-only", bytesOf({0}) + plain);
    h.opCode = DOK_GET_HOSTINFO;
    std::string full = enc("message", [&](XDR* x) {
        // xdr_var_string works on a char**, so the address of text is passed, not the text itself.
        return xdr_encodeMsg_NUV(x, &text, &h, reinterpret_cast<xdrproc_t>(xdr_var_string), 0, &auth);
    });
    seed("header", "auth-and-body", bytesOf({3}) + full);
    std::string bodyOnly = enc("message", [&](XDR* x) {
        return xdr_encodeMsg_NUV(x, &text, &h, reinterpret_cast<xdrproc_t>(xdr_var_string), 0, nullptr);
    });
    seed("header", "body", bytesOf({2}) + bodyOnly);
}

// What the load vector codec learns about its receiver while encoding. The counts 12 and 1 and the
// checksum 0x1234 repeat those in the record lv. It is a global because the hook is a lambda
// without captures.
loadVectorReceiver twelve = {12, 1, 0x1234, false, false};

void loadVector_() {
    // The lambda copies twelve each time the codec asks, so the later change of its checksum takes
    // effect without installing the hook again.
    loadVectorReceiverHook = [](loadVectorReceiver* r) { *r = twelve; };
    // Two words: the target sizes its own status array as indices / 32 + 2, and 12 / 32 + 2 is 2.
    int status[2] = {0, 0x10};
    float li[12] = {0.5f, 1, 2, 0.25f, 3, 10, 4, 7, 1000, 2000, 3000, 123456.789f};
    resPair pairs[] = {{dup("lic"), dup("5")}};
    loadVector lv{3, status, 42, 0x1234, 0, 12, 1, li, 1, pairs};
    for (int v : {NUV_XDR_VERSION, 10}) {
        NUVHeader h;
        // The third byte of these seeds is the target's flag byte. 4 sets only the bit that gives
        // the receiver checksum 0x1234, the one lv carries, and leaves the quiet and ignore
        // settings off.
        h.version = (uint8_t)v;
        // counts 0x11: twelve indices, one of them site-defined.
        seed("load_vector", "vector-v" + std::to_string(v),
             bytesOf({v, 0x11, 4}) + enc("loadvector", [&](XDR* x) { return xdr_loadvector(x, &lv, &h); }));
    }
    // Has to stay behind the loop, whose seeds are encoded with a checksum. It mirrors flag byte 2
    // below: bit 2 is clear, so the target's checksum is 0, and bit 1 makes it ignore checksums.
    twelve.checkSum = 0;
    // Counts byte 0x03 gives the target's receiver NBUILTINDEX + 3 indices and 0x03 >> 4 = 0 of
    // its own, while the vector announces 1, so the two sides disagree.
    seed("load_vector", "other-counts", bytesOf({NUV_XDR_VERSION, 0x03, 2}) +
                                            enc("loadvector", [&](XDR* x) { return xdr_loadvector(x, &lv, nullptr); }));
}

void topology() {
    xtree* tree = sampleTree();
    // No selector byte here: the encoded tree is the whole input.
    seed("topo_codec", "host-two-sockets", enc("tree", [&](XDR* x) { return xtree_encode(x, tree); }));
    // Initialised and otherwise untouched, this is the smallest tree the encoder can be given.
    xtree leaf;
    xtree_init(&leaf);
    seed("topo_codec", "empty", enc("tree", [&](XDR* x) { return xtree_encode(x, &leaf); }));
}

// ---- Line protocols -------------------------------------------------------------

std::string request(const std::string& text, uint32_t len) {
    // The length is a separate argument so that a seed can announce something other than what
    // follows. It is sent in network byte order, high byte first.
    uint32_t n = htonl(len);
    // The explicit 4 is needed because the length contains zero bytes: 16 is sent as 0, 0, 0, 16,
    // and a plain C string would end at the first of them.
    return std::string(reinterpret_cast<const char*>(&n), 4) + text;
}

void resolverChild() {
    // Here the announced lengths are exact: 4 + 12 = 16, 4 + 8 = 12 and 4 + 5 = 9. The last
    // request has only 2 bytes, too few for the four-letter word that starts the others.
    std::string stream = request("NAMEgood.example", 16) + request("ADDR10.0.0.1", 12) + request("NAMEother", 9) +
                         request("AD", 2);
    seed("resolver_child", "requests", bytesOf({0}) + stream);
    // The ordinary request behind the long one shows whether the reader is still in step: it is
    // found only if all 2000 bytes before it were consumed.
    seed("resolver_child", "long-request-skipped",
         bytesOf({0}) + request(std::string(2000, 'N'), 2000) + request("NAMEgood.example", 16));
    // Announces 30 bytes but only 8 follow, so the stream ends in the middle of a request.
    seed("resolver_child", "cut-request", bytesOf({0}) + request("NAMEgood", 30));
    seed("resolver_child", "answers-fail", bytesOf({1}) + request(std::string(1024, 'A'), 1024));
}

void eauthLine() {
    qalAuth auth{};
    auth.uid = 500;
    auth.gid = 100;
    strcpy(auth.user, "alice");
    auth.kind = QAL_AUTH_EAUTH;
    auth.cred = {4, dup("good")};
    auth.options = 2;
    NUVHeader h;
    h.version = NUV_XDR_VERSION;
    // Encoded into a string at this point, so changing the user name further down does not alter
    // the first seed.
    std::string block = enc("auth", [&](XDR* x) { return xdr_qalAuth(x, &auth, &h); });
    // family 0: port and address words (IPv4); family 1: port word and 16 bytes.
    seed("eauth_line", "ipv4", bytesOf({0, 0, 0, 0x1a, 0xdf, 10, 0, 0, 1}) + block);
    // Same port word, then 15 zero bytes and a 1 for the 16 bytes of the address. The zeros come
    // from the counting constructor, since a literal "\0" would add nothing.
    std::string six = bytesOf({1, 0, 0, 0x1a, 0xdf}) + std::string(15, '\0') + bytesOf({1});
    // A blank inside the name, for a line whose fields a reader could otherwise split at blanks.
    strcpy(auth.user, "alice smith");
    seed("eauth_line", "ipv6-blank-in-name",
         six + enc("auth", [&](XDR* x) { return xdr_qalAuth(x, &auth, &h); }));
}

// ---- Texts ------------------------------------------------------------------------

void texts(const char* target, std::initializer_list<std::pair<const char*, std::string>> items) {
    // The texts are written exactly as given. For a target that reads a selector first, the caller
    // has to put it in front with sel or bytesOf.
    for (const auto& [name, text] : items)
        seed(target, name, text);
}

// Builds the selector as a string of one character, so that 0 is a real first byte and not an
// empty text.
std::string sel(int b, const std::string& text) {
    return std::string(1, (char)b) + text;
}

void textSeeds() {
    const std::string line = "HOSTNAME model (bigmem fs) \"a quoted value\" node[1, 2] x=y,z 'single' {a {b} c}";
    std::vector<std::pair<const char*, std::string>> lexer;
    static const char* names[] = {"word", "word_r", "word1", "word2", "word2_r", "nostrip", "set", "set2",
                                  "str", "valueq", "valueqex", "valueqlong", "valueq2", "helpers"};
    // i is both the position in names and the selector value, so the order of names has to match
    // the cases of the target. The bound 14 is the length of the list.
    for (int i = 0; i < 14; i++) {
        seed("conf_lexer", std::string(names[i]) + "-paren", sel(i, line));
        // The added 0x30 sets two higher bits and leaves the case number in the low four: 9
        // becomes 0x39 and 12 becomes 0x3c.
        if (i >= 9 && i <= 12)
            seed("conf_lexer", std::string(names[i]) + "-brace", sel(i | 0x30, line));
    }
    seed("conf_lexer", "helpers-quotes", sel(13, "say \"he said \"\"hi\"\"\" and [ 1 , 2 ] [3]"));

    // Collects the hard spots for a line reader: a # inside quotes, a backslash before a line end
    // and before other characters, an unclosed quote, empty and blank lines, and a last line
    // without a line feed.
    const std::string lines = "A \"x#y\" # z\na \\\n   b\na\\b\na\\\tx\na\\#b # c\nK=\\\"a # c\na\tb\r\n\n   \n# only\nlast";
    // In logical_lines.cpp bit 0 is the flag and the next two bits pick the mode: 1 gives mode 0
    // with a one-byte buffer, 5 mode 2 and 7 mode 3. 0x2b = 43 gives 21 % 4 = 1, the offset mode,
    // with offset 43 >> 3 = 5 and limit 43 >> 5 = 1.
    texts("logical_lines", {{"text-fd-handle", sel(1, lines)},
                            {"text-fd-handle-noflag", sel(0, "a # b \\\nc\n")},
                            {"handle-offset", sel(0x2b, lines)},
                            {"stream", sel(5, lines)},
                            {"include", sel(7, "#include \"/etc/qal.shared\"\nBegin Host \\\nmore\nEnd Host\n")}});

    // Uneven on purpose of coverage: text outside sections, keywords in mixed case, a row with
    // three values under four headings, an unknown section, a bare End, and an End ClusterAdmin
    // that does not match Begin ClusterAdmins.
    std::string cluster =
        "stray text outside any section\n\nBegin Host\nHOSTNAME  model    type   RESOURCES          # SERVER is left out\n"
        "hostA     !        linux  (bigmem fs)\nhostB     -        linux  -\nhostC     PC200    linux\nEnd Host\n\n"
        "begin Unknown\nwhatever here\nEND unknown\n\nBEGIN Parameters\nEXINTERVAL = 15\nELIMARGS=(a b c) ignored\n"
        "PROBE_TIMEOUT = -\nEnd\n\nBegin ClusterAdmins\nAdministrators = admin\nEnd ClusterAdmin\n";
    // The integrity seed appends a Host section that is never closed, so the text ends inside a
    // section.
    texts("section", {{"cluster", sel(0, cluster)},
                      {"cluster-warning", sel(1, cluster)},
                      {"cluster-include", sel(2, "#include \"/etc/other\"\n" + cluster)},
                      {"integrity", sel(3, cluster + "Begin Host\nhostA\n")},
                      {"exact", sel(8, cluster)}});

    const std::string shared =
        "Begin NewIndex\nNAME INTERVAL INCREASING DESCRIPTION\nr15s 20 n (run queue)\nmyidx 30 y mine\nEnd NewIndex\n"
        "Begin HostType\nTYPENAME\nLINUX64\nEnd HostType\n"
        "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nm1 10.0 (a1 a2)\nEnd HostModel\n"
        "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\nmem2 Numeric - N (static)\n"
        "bool1 Boolean - - (flag)\ndyn1 Numeric 30 Y (dynamic)\next ! - - (external)\nEnd Resource\n"
        "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (hostA hostB)\nEnd Cluster\n";
    // Depends on the shared text above: model m1, type LINUX64 and the resources mem2, bool1 and
    // dyn1 are defined there. Rename them in both, or the reader meets unknown names instead of
    // the intended paths.
    const std::string clusterFile =
        "Begin ClusterAdmins\nADMINISTRATORS\n(b a)\nEnd ClusterAdmins\n"
        "Begin ClusterManager\nMANAGER = (a c)\nEnd ClusterManager\n"
        "Begin Parameters\nEXINTERVAL = 15\nEnd Parameters\n"
        "Begin Host\nHOSTNAME MODEL TYPE ND RESOURCES ut RUNWINDOW\n"
        "hostA m1 LINUX64 2 (mem2=5 bool1 dyn1=3) 80 (8:00-17:00 1:8:0-5:17:0)\n"
        "hostB ! ! - (vnode) - -\nEnd Host\n"
        "Begin ResourceMap\nRESOURCENAME LOCATION\nmem2 (5@[hostA hostB] 7@[hostC])\n"
        "dyn1 ([all ~hostB])\nEnd ResourceMap\n";
    // The target cuts its payload at the first zero byte, so one is placed between the two files.
    // Selector 1 asks for administrator look-ups. Without a zero byte, as in shared-only, the
    // cluster file is empty.
    texts("lib_readers", {{"both", sel(0, shared + std::string(1, '\0') + clusterFile)},
                          {"both-lookups", sel(1, shared + std::string(1, '\0') + clusterFile)},
                          {"shared-only", sel(0, shared)}});
    const std::string conditional =
        "#define WIN windows\nplain line \\\n  joined # comment\n#if WIN\nBegin Host\nwin line\n#elif linux\n"
        "linux line\n#if nested\ninner\n#endif\n#else\nother\n#endif\nEnd Host\nlast\n";
    // Bit 1 selects the conditional reader in all three. 0x12 adds bit 4, which sets condition 0,
    // and reads raw; 0x26 adds bit 2 for joined lines and bit 5 for condition 1; 0x1a adds bit 3
    // for sections and bit 4 for condition 0.
    texts("lib_readers", {{"conditional-raw", sel(0x12, conditional)},
                          {"conditional-joined", sel(0x26, conditional)},
                          {"conditional-sections", sel(0x1a, conditional)}});

    // Mixes plain assignments with a blank after the equals sign, a quoted value before a comment,
    // a # directly behind a value, a line without an equals sign, a quoted value continued on the
    // next line, and a repeated key with an empty value.
    const std::string env = "# comment\nQAL_CONFDIR=/conf\nQAL_SERVERDIR= bad\nQAL_AUTH=\"eauth\"  # note\n"
                            "QAL_LOG_MASK=LOG_DEBUG#x\nx\nNUV_ENVDIR=\"d \\\ne\"\nQAL_CONFDIR=\n";
    texts("env_file", {{"file", sel(1, env)},
                       {"file-skip-nuv", sel(3, env)},
                       {"line", sel(0, "QAL_AUTH=\"a b\"")},
                       {"line-empty", sel(0, "QAL_AUTH=")}});

    texts("task_file",
          {{"sections", sel(0, "Begin LocalTasks\nmake\nvi\nEnd LocalTasks\nBegin RemoteTasks\n+ \"sim/select[mem>100]\"\ncc\n"
                               "End RemoteTasks\n")},
           {"removals", sel(1, "# a comment\nbegin localtasks\n  + make # why\n-rm\n+ \\\n  vi\nEND LOCALTASKS\n\n"
                               "Begin RemoteTasks\n+ \"sim/select[mem > 100]\"\n- cc\n+ ld/type==any\nEnd RemoteTasks\n")},
           {"requirements", sel(0, "Begin RemoteTasks\n/opt/sim:select[mem>100]:more\nsh/a\nEnd RemoteTasks\n")}});

    {
        // Each record is 128 bytes: 64 for the name, padded with zeros, then 64 times 'e'. Copying
        // at most 63 characters into the cleared array keeps a closing zero in the name field.
        std::string records;
        for (const char* user : {"alice", "BOB", "carol@DOMAIN"}) {
            char rec[128] = {};
            strncpy(rec, user, 63);
            memset(rec + 64, 'e', 64);
            // Appended with the explicit size, because the zero padding after the name would end a
            // C string.
            records.append(rec, sizeof rec);
        }
        seed("passwd_file", "three-records", records);
        // 200 = 128 + 72: one whole record, then the second one's name field and only 8 bytes of
        // what follows it.
        seed("passwd_file", "cut-record", records.substr(0, 200));
    }

    // No selector byte: the target gets the bare expression. The overflow entries hold day numbers
    // too large for 32 bits, and the second of them is 117 digits long.
    texts("calendar", {{"weekdays", "*:*:mon-fri"},
                       {"last-monday", "*:*:mon(-1)"},
                       {"months", "2015:1-3,12:15"},
                       {"years", "yy(2015,2019,2):jan:1"},
                       {"weeks", "2015:week(2):*"},
                       {"quarters", "2015:quarter(2):1"},
                       {"month-list", "2015:month(2,*,5):1"},
                       {"days", "2015:jan:day(2,-1,10)"},
                       {"range", "range(2015/3/1, 2015/5/31):month(2):1"},
                       {"dates", "(2015/12/24, 2015/12/31)"},
                       {"dates-keyword", "dates 2015/1/1 zzzz"},
                       {"fiscal", "fy(2015):feb:1"},
                       {"operators", "!*:*:sat,sun && 2015:*:* || (2015/1/1) - holidays"},
                       {"nested", "((2015/1/1) || (2015/1/2)) && (2015/1/2)"},
                       {"named", "holidays@fuzz && broken@SYS"},
                       {"bad-month", "2015:13:1"},
                       {"bad-year", "1800-2015:*:1"},
                       {"syntax", "*:*:mon\n&& tue wed"},
                       {"day-overflow", "(2015/1/99999999999)"},
                       {"day-overflow-range", "(2015/12/" + std::string(115, '7') + "24,  205/12/31)"}});
    // Valid events stand beside refusable ones, such as hour 25 and a third field in 8:0:0, so
    // that mutation starts from both sides of the syntax.
    texts("time_event", {{"lists", "8,12:0,30"},
                         {"every-hour", "*:0"},
                         {"range", "17,8-9:15"},
                         {"length-hours", "22:0%2h"},
                         {"length-minutes", "22:0%45m"},
                         {"calendar", "holidays@alice:9:0"},
                         {"star-range", "1,*:5-6"},
                         {"comment", " 8 : 0 /* every morning */"},
                         {"out-of-range", "25:0"},
                         {"too-many", "8:0:0"}});
    // The entries zero, reversed and zero-step are aimed at the three conditions index_expr.cpp
    // checks: a start below 1, an end before the start and a step below 1. The parser may refuse
    // them but must not return them as they stand.
    texts("index_expr", {{"one", "[5]"},
                         {"open", "[7-]"},
                         {"steps-limit", "[1-10:3,20]%4"},
                         {"blanks", "[ 1 - 5 ]"},
                         {"mixed", "[1-100:2,200,300-]%10"},
                         {"huge", "[3-99999999999]"},
                         {"zero", "[0]"},
                         {"reversed", "[5-3]"},
                         {"zero-step", "[1-10:0]"},
                         {"unclosed", "[1-5"}});
    texts("expr_scan", {{"calendar", "*:*:mon-fri && !holidays@alice || (2015/1/1, 2015/1/2)"},
                        {"operators", "a || b && c == d <= e >= f .. g"},
                        {"keywords", "yy fy week month quarter day range dates zzzz"},
                        {"time", "22:0%2h 30m"},
                        {"quoted", "\"a quoted\" 12.5 99999999999"},
                        {"name", "name@user@SYS"}});
    // Selector 6 is 0x02 + 0x04, the strict mode with mem as a criterion. Selector 9 is 0x08, the
    // small output area, together with bit 0, which other seeds set on its own.
    texts("strict_select", {{"load", sel(0, "r1m < 1.5 && mem >= 100 || !(ut > 0.8)")},
                            {"shared", sel(1, "(mem + 2 * 3) / 4 > 1, mem + 2 * 3 < 100")},
                            {"strings", sel(0, "type == local && model != 'x86' || hname = \"hostA\"")},
                            {"status", sel(1, "status == \"lockW\" && arch >= any && os < \"z\"")},
                            {"defined", sel(0, "defined(bigmem) && !defined2(fs) || defined(licA)")},
                            {"resources", sel(1, "bigmem && licA > 4 && server && slots - maxslots < 0")},
                            {"arith", sel(0, "-(cpuf * ncpus) / (0.25 - 0) != 1 / 0")},
                            {"args", sel(0, "licA(1, (2), \"x\") + cpu(login, idle, swap) > 0")},
                            {"blank", sel(0, " \t ")},
                            {"chain", sel(0, "r1m < 1 < 2")},
                            {"comma-paren", sel(0, "(r1m < 1, mem > 2)")},
                            {"zero", sel(1, "007 + .5")},
                            {"quotes", sel(0, "type == \"abc' || type == \"a\tb\" || type == \"x")},
                            {"at", sel(0, "@")},
                            {"defined-bad", sel(1, "defined || defined(bigmem, fs) || defined(nosuch)")},
                            {"prefixes", sel(0, "--1 + !!bigmem")},
                            {"reserved-call", sel(1, "any(1)")},
                            {"unclosed", sel(0, "((r1m < 1)")},
                            {"missing", sel(0, "r15m > 1 || ut < 0.5")},
                            // Trim printing (selector bits 0x02 strict mode, 0x04 mem a
                            // criterion, 0x08 a small output area).
                            {"trim-loose", sel(0, "mem > 10 && ut < 0.5 || licA + 1 > 2 && !(bigmem) && -licA < 3")},
                            {"trim-strict", sel(6, "mem > 10 && ut < 0.5, os == \"x\" && defined(bigmem) && 100 < swp")},
                            {"trim-small", sel(9, "mem > 1000 && ncpus >= 4 && os != 'linux' && type == local")}});
    // The wrap entries end at an earlier time than they start: 18-8 runs past midnight, and
    // 5:18:00-1:08:00 runs past the end of the week.
    texts("time_window", {{"day", sel(0, "8-17")},
                          {"wrap", sel(0, "18-8")},
                          {"pair", sel(0, "8-12 12-17")},
                          {"overlap", sel(0, "12-14 8-10 9-13")},
                          {"minutes", sel(0, "9:30-17")},
                          {"weekday", sel(0, "1:8:00-1:17:00")},
                          {"week-wrap", sel(0, "5:18:00-1:08:00")},
                          {"parens", sel(0, "(8,17)")},
                          {"parse", sel(1, "5:18:30")}});
    // host_range.cpp splits the text at the first blank into a range and a name to test:
    // node[1-16,20] and node7. The blanks seed begins with a blank, so its range is empty and the
    // rest becomes the name; selector 1 also switches the token separators to blank and comma.
    texts("host_range", {{"numbers", sel(0, "node[1-16,20] node7")},
                         {"letters", sel(0, "rack[a-d] rackc")},
                         {"blanks", sel(1, "  node[ 1 - 3 , 7 ]  ")},
                         {"empty", sel(0, "node[]")},
                         {"double-comma", sel(0, "node[1,,3]")},
                         {"names", sel(0, "hosta.example.com hostA")}});
    texts("addr_range", {{"ipv4", sel(0, "1.2.*.4-20 192.168.1.*|1.2.3.5")},
                         {"prefix", sel(1, "10-20.*")},
                         {"ipv6", sel(2, "fe80::* fe80:0:0:0:0:0:0:1-ff ::1")},
                         {"mapped", sel(4, "::FFFF:10.0.0.*|::ffff:10.0.0.7")},
                         {"mixed", sel(8, "10.0.0.1 fe80::1 *")},
                         {"bad", sel(0, "300.1.1.1 1.2.3.4.5 20-10.1")}});
    // The bad entry combines a prefix of 33 bits, one more than an IPv4 address has, with a second
    // address that gives no bits at all.
    texts("ip_mask", {{"one", "192.168.0.0/16"},
                      {"two", "172.16.0.0/12 192.168.0.0/16"},
                      {"host", "172.16.0.1/32"},
                      {"all", "0.0.0.0/0"},
                      {"short", "10.1/16"},
                      {"bad", "10.0.0.0/33 192.168.0.0"}});
    texts("mem_units", {{"mb", bytesOf({0, 0, 0, 0, 0, 0, 0x40, 0, 2, 1, 9}) + "MB"},
                        {"g", bytesOf({0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 10}) + "g"},
                        {"bad", bytesOf({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 7, 0, 0}) + "KiB"}});
    texts("base64", {{"padded", "aGVsbG8gd29ybGQ="},
                     {"two-pad", "YQ=="},
                     {"spaces", "aGVs\nbG8g d29y bGQ="},
                     {"bad", "aGVsbG8=x"},
                     {"bytes", bytesOf({0, 1, 2, 0xfe, 0xff})}});
}

// Requirements with the flag word in front (four bytes, high byte first).
void resreqSeeds() {
    // Puts the flags in front as four bytes, high byte first, whatever the byte order of the
    // machine: 0x8047 becomes 0x00, 0x00, 0x80, 0x47.
    auto req = [](int flags, const std::string& text) {
        return bytesOf({(flags >> 24) & 0xff, (flags >> 16) & 0xff, (flags >> 8) & 0xff, flags & 0xff}) + text;
    };
    // The flags of the sections seed, 0x3FFFF & ~0x2000 = 0x3DFFF, set the low 18 bits except
    // 0x2000, the bit that the seeds named strict carry. In 0x06000001 the high byte 0x06 is 0x02
    // + 0x04, strict trimming with mem as a criterion; 0x07000000 adds 0x01, the text itself.
    texts("resreq", {{"empty", req(0x8047, "")},
                     {"split", req(0x8047, "mem>100 order[r15m]")},
                     {"sections", req(0x3FFFF & ~0x2000, "select[mem>1 && type==LINUX86] order[!r1m:-pg] "
                                                          "span[ptile=4,linux:2] same[type] filter[r1m:mem]")},
                     {"keywords", req(0x8047, "hpux:mem=100:-bigmem order[cpu]")},
                     {"xor", req(0x81, "mem>100,swp>50")},
                     {"defined", req(0x1, "defined(ncpus) || def(cpu) && os=='a[b'")},
                     {"injection", req(0x1, "os=='[exec touch /tmp/x]' || bigmem:os=$env(HOME)")},
                     {"rusage", req(0x14005, "rusage[mem=(500 300 100):duration=(10 20)||swp=20:decay=1]")},
                     {"items", req(0x4, "rusage[mem=100,swp=50:duration=2h:threshold=3]")},
                     {"cu", req(0x8000, "cu[type=enclosure:pref=maxavail:maxcus=2:balance]")},
                     {"span", req(0x140, "span[hosts=2,4:ptile='!'] same[model]")},
                     {"unclosed", req(0x8047, "select[mem>1")},
                     {"strict", req(0x2047, "select[mem>1] order[r1m]")},
                     {"affinity", req(0x20047, "select[mem>1] affinity[core(2,same=socket,exclusive=(core,injob))*4:"
                                               "cpubind=core:membind=localprefer:distribute=pack(socket=1)]")},
                     {"affinity-empty", req(0x20001, "select[mem>1] affinity[ ]")},
                     {"affinity-refused", req(0x20000, "affinity[core:cpubind=core:foo]")},
                     {"affinity-alone", req(0x40000, "mcm(2)*3:membind=localonly:distribute=balance")},
                     {"affinity-scopes", req(0x40000, "numa(1,exclusive=(socket,intask|injob|alljobs")},
                     {"affinity-long", req(0x40000, "core:" + std::string(2000, 'x'))},
                     {"affinity-numbers", req(0x40000, "core(0000000000002147483647)*1025")},
                     // The flag word's high byte picks the trimming: 0x01 the text
                     // itself, 0x02 the strict mode, 0x04 mem a criterion.
                     {"trim-loose", req(0x1, "mem>100 && ncpus>2 && bigmem && lic>1 || r1m<1 && -swp<5")},
                     {"trim-strict", req(0x06000001, "mem>100 && r1m<1 && defined(ncpus) && os=='x'")},
                     {"trim-text", req(0x01000000, "expr (-mem() + 2) * lic() >= 1 && [defined \"ncpus\" ] || "
                                                   "!bigmem() && [os \"eq\" {a]b}]")},
                     {"trim-operators", req(0x07000000, "expr ~ncpus() << 2 >> 1 % 3 ^ 4 | 5 & 6 != 7 == mem() <= 8")},
                     {"trim-unmatched", req(0x01000000, "expr [os \"eq\" \"x\\\"] && (1 + 2))")},
                     {"trim-operator", req(0x01000000, "expr mem() = 1")},
                     {"strict-xor", req(0x20C3, "'mem>1,type==LINUX86 && defined(bigmem) order[r1m]'")},
                     {"strict-refused", req(0x2001, "os==' x || def ncpus order[r1m] select[2mem>1]")}});
}

}  // namespace

// The samples live as long as the program.
extern "C" const char* __asan_default_options() {
    // The AddressSanitizer runtime calls this function at start-up. Without the option the strdup
    // and calloc samples would be reported as leaks and a complete run would end with an error
    // status.
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds <corpus directory>\n");
        return 2;
    }
    // Has to precede the calls below, since seed reads it for each file.
    root = argv[1];
    // The calls do not build on each other: each function makes its own samples and writes to
    // targets of its own, so one can be added or moved freely as long as root is set.
    queryFamily();
    hinfoFamily();
    cinfoFamily();
    mcHinfo();
    adminFamily();
    announceFamily();
    genericCodecs();
    header();
    loadVector_();
    topology();
    resolverChild();
    eauthLine();
    textSeeds();
    resreqSeeds();
    // Reached only when every encoder accepted its sample, because enc ends the program otherwise.
    // In that case the seeds written up to then remain on disk.
    printf("make_seeds: %d seeds in %s\n", written, argv[1]);
    return 0;
}
