// Shared by the tests of request authorisation, host announcements and
// password requests: the dispatch fixture's namespace with this host (hosta,
// the master) and hostb as master candidates, hostc as a host outside the
// master list, "nobody" as the one cluster administrator (so that switching
// to the administrator really changes the effective uid), and the bodies of
// the requests as a peer encodes them: authentication blocks (with any
// options word and credential), announcement lists and password bodies. The
// daemon's socket is a channel read by the test; the master's announcements
// are recorded instead of sent.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "daemon/model/authorise.h"
#include "daemon/master/announce.h"
#include "daemon/membership/join.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/sent_dgrams.h"
#include "tests/support/fake_dok.h"
#include "tests/support/join_proof.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace daemontest {

// The administrator every case of these tests names, a user of this host.
inline const char kAdminName[] = "nobody";

inline int adminUid() {
    struct passwd* pw = getpwnam(kAdminName);
    return pw != nullptr ? (int)pw->pw_uid : -1;
}

// An authentication block as a peer sends it. The encoder always writes the
// options word 2; options replaces it (the block's last word).
struct Block {
    int uid;
    std::string user;
    int kind;
    std::string cred;  // for the external kind
    int options;

    // Root's block by default.
    explicit Block(int u = 0, std::string name = "root", int k = QAL_AUTH_NONE, std::string credential = "",
                   int opts = 2)
        : uid(u), user(std::move(name)), kind(k), cred(std::move(credential)), options(opts) {}

    std::string bytes() const {
        std::string out = dok::test::authBody(uid, user, kind, cred);
        uint32_t word = htonl((uint32_t)options);
        memcpy(&out[out.size() - 4], &word, 4);
        return out;
    }
};

// The body of an older peer: the user id alone.
inline std::string uidBody(int uid) {
    uint32_t word = htonl((uint32_t)uid);
    return std::string(reinterpret_cast<const char*>(&word), 4);
}

// A list of hosts to announce to, owed count announcements each.
inline std::string announceBody(const std::vector<std::string>& hosts, int count) {
    std::vector<std::string> copies = hosts;
    std::vector<char*> names;
    for (std::string& h : copies)
        names.push_back(h.data());
    dokHostAnnReq req = {(int)names.size(), names.data(), count};
    return dok::test::encodeBody((xdrproc_t)xdr_dokHostAnnReq, &req);
}

// A password body: the user and the second field (the one the daemon uses).
inline std::string passwdBody(const std::string& user, const std::string& field) {
    std::string name = user;
    userPasswd pw;
    memset(&pw, 0, sizeof pw);
    pw.userName = name.data();
    memcpy(pw.passwdField2, field.data(), std::min<size_t>(field.size(), PASSWD_FIELD_LEN));
    return dok::test::encodeBody((xdrproc_t)xdr_userPasswd, &pw);
}

// Puts the test authentication program (it accepts a credential that begins
// with "good") into the server directory dir and turns external
// authentication on; the program runs as the administrator, whom the daemon
// hands to the authentication layer as its configuration step does. The
// layer keeps both for the life of the process: for a forked child.
inline void useTestAuthProgram(const std::string& dir) {
    std::filesystem::create_symlink(dok::test::reachableProgram(std::string(DOK_BUILD_DIR) + "/comm/eauth_stub"),
                                    dir + "/eauth");
    dok::test::setParam(GP_QAL_SERVERDIR, dir.c_str());
    dok::test::setParam(GP_QAL_AUTH, "eauth");
    dok::handAdminsToAuth();
}

class AuthFixture : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_GE(adminUid(), 0) << "no user " << kAdminName;
        adminIds_[0] = adminUid();
        adminNames_[0] = const_cast<char*>(kAdminName);
        nClusAdmins = 1;
        clusAdminIds = adminIds_;
        clusAdminNames = adminNames_;
        local_->managerId = adminUid();
        local_->managerName = strdup(kAdminName);
        setMasterList({"hosta", "hostb"});
        dok_debug = 0;
        usePrivilegedPorts = 1;
        jxUsePrivilegedPorts = 1;
        sentDgrams().clear();
        startDaemon();
    }
    void TearDown() override {
        nClusAdmins = 0;
        clusAdminIds = nullptr;
        clusAdminNames = nullptr;
        dok_debug = 0;
        enableAutoDaemonShutdown = 0;
        nuvSingleUserMode = 0;
        sentDgrams().clear();
        DispatchFixture::TearDown();
    }

    // The reply code the sender got for a request, or -1 when it got none.
    // A request answered DOKE_NAME_PENDING goes again once the name's
    // look-up has ended, as its sender sends it again.
    int replyTo(RawSender& s, const RawHeader& h, const std::string& body = "") {
        request(s, h, body);
        auto r = answerTo(s);
        if (r.has_value() && r->hdr.opCode == DOKE_NAME_PENDING) {
            takeSenderNames();
            request(s, h, body);
            r = answerTo(s);
        }
        return r.has_value() ? r->hdr.opCode : -1;
    }

    // The reply code to a join as a joining daemon sends it: the body, and
    // when the master asks for the proof of the sender's address, the body
    // again with the token it answered; -1 when no answer came.
    int joinReply(RawSender& s, const std::string& body) {
        request(s, header(DOK_ADD_HOST), body);
        auto r = answerTo(s);
        if (!r.has_value())
            return -1;
        const std::string token = dok::test::proofAsked(r->hdr.opCode, r->body);
        return token.empty() ? r->hdr.opCode : replyTo(s, header(DOK_ADD_HOST), dok::test::withProof(body, token));
    }
    // The join's first leg, for a test that sends the join itself: the body
    // with the token the master answered, or as it is when the master asked
    // for none (the answer is taken from the socket either way).
    std::string proven(RawSender& s, const std::string& body) {
        request(s, header(DOK_ADD_HOST), body);
        auto r = answerTo(s);
        const std::string token = r.has_value() ? dok::test::proofAsked(r->hdr.opCode, r->body) : "";
        return token.empty() ? body : dok::test::withProof(body, token);
    }

    static RawHeader header(int code, int version = NUV_XDR_VERSION, int ref = 321) {
        RawHeader h;
        h.opCode = code;
        h.version = version;
        h.refCode = ref;
        return h;
    }

    dok::test::ParamRows dokRows_{dokParams};
    dok::test::ParamRows genRows_;
    // The master's announcements are recorded (sent_dgrams.h); the replies
    // leave.
    dok::test::ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook,
                                                                                      recordAnnouncements};

private:
    int adminIds_[1] = {0};
    char* adminNames_[1] = {nullptr};
};

}  // namespace daemontest
