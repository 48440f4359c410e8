// Fuzz target: the framing of a received message, as a reader of a stream
// meets it: the header, then the announced length read into the buffer and
// decoded as an optional authentication block and a body.
#include <algorithm>
#include <cstring>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "tests/fuzz/codec_round.h"

namespace {

// The bytes the peer sent that are still unread.
fuzz::Input pending{nullptr, 0};

// Delivers up to len of the pending bytes, as a short read would.
int readPending(int, char* buf, int len) {
    int n = (int)std::min<size_t>((size_t)len, pending.size);
    memcpy(buf, pending.data, (size_t)n);
    pending.data += n;
    pending.size -= (size_t)n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    pending = in;
    // The buffer of a reader: room for a header and a modest body.
    std::vector<char> buf(1024);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
    NUVHeader hdr;
    if (readDecodeHdr_(-1, buf.data(), readPending, &xdrs, &hdr) == 0) {
        qalAuth auth{};
        char* body = nullptr;
        bool withAuth = (how & 1) != 0;
        bool withBody = (how & 2) != 0;
        readDecodeMsg_(-1, buf.data(), &hdr, readPending, &xdrs, withBody ? &body : nullptr,
                       withBody ? reinterpret_cast<xdrproc_t>(xdr_var_string) : nullptr,
                       withAuth ? &auth : nullptr);
        xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_qalAuth), &auth, &hdr);
        XDR release;
        dok::xdr_createFreeStream(&release);
        xdr_var_string(&release, &body);
    }
    xdr_destroy(&xdrs);
    return 0;
}
