// Fuzz target: the host records the masters of different clusters exchange
// at the end of a host information reply.
#include "comm/wire/mc_hinfo_msg.h"
#include "tests/fuzz/codec_round.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    NUVHeader hdr = fuzz::headerOf(in.byte());
    fuzz::codecRound<jxHostInfoArray>(
        in.rest(), &hdr, xdr_jxHostInfoArray, [](jxHostInfoArray*) {},
        [](jxHostInfoArray* a, NUVHeader*) { freeJxHostInfoArray(a, 1); }, true);
    return 0;
}
