// Fuzz target: the request line the authentication program is sent for a
// block from a peer. The block is decoded from the wire as the daemon receives
// it, the peer's address comes from the input, and a stand-in program
// (eauth_check) reports any line a program splitting on white space would not
// read as the ten fields of the protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/params.h"
#include "comm/client/eauth.h"
#include "tests/fuzz/codec_round.h"

namespace {

std::string dir;
std::string complaints;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dokfuzz-eauth.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    dir = pattern;
    chmod(dir.c_str(), 0755);
    if (symlink(DOK_EAUTH_CHECK, (dir + "/eauth").c_str()) != 0)
        abort();
    complaints = dir + "/complaints";
    setenv("EAUTH_CHECK_LOG", complaints.c_str(), 1);
    for (const char* v : {"QAL_EAUTH_CLIENT", "QAL_EAUTH_SERVER", "QAL_EAUTH_AUX_DATA", "QAL_EAUTH_AUX_STATUS",
                          "QAL_EAUTH_STARTMODE"})
        unsetenv(v);
    genParams_[GP_QAL_SERVERDIR].value = strdup(dir.c_str());
    genParams_[GP_QAL_AUTH].value = strdup("eauth");
    // The program runs as the user running the target.
    struct passwd* pw = getpwuid(getuid());
    sudoParams_[SP_QAL_EAUTH_USER].value = strdup(pw != nullptr ? pw->pw_name : "root");
    atexit([] {
        unlink((dir + "/eauth").c_str());
        unlink(complaints.c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t family = in.byte();
    sockaddr_storage peer{};
    if ((family & 1) == 0) {
        auto* a = reinterpret_cast<sockaddr_in*>(&peer);
        a->sin_family = AF_INET;
        a->sin_port = (uint16_t)in.int32();
        a->sin_addr.s_addr = (uint32_t)in.int32();
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
        a->sin6_family = AF_INET6;
        a->sin6_port = (uint16_t)in.int32();
        for (int i = 0; i < 16; i++)
            a->sin6_addr.s6_addr[i] = in.byte();
    }
    NUVHeader hdr = fuzz::headerOf(NUV_XDR_VERSION);
    qalAuth auth{};
    {
        fuzz::DecodeStream stream(in.rest());
        if (xdr_qalAuth(&stream.xdrs, &auth, &hdr))
            verifyEAuth_(&auth, &peer);
    }
    xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_qalAuth), &auth, &hdr);
    std::string said = contents(complaints);
    if (!said.empty()) {
        fprintf(stderr, "fuzz: the program could not read the request line <%s>\n", said.c_str());
        abort();
    }
    return 0;
}
