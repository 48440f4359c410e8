// Fuzz target: the load update a host sends to the master, decoded by a
// receiver whose index counts, checksum and checksum settings come from the
// input.
#include "comm/wire/load_vector.h"
#include "tests/fuzz/codec_round.h"

namespace {

constexpr int MAX_INDICES = NBUILTINDEX + 64;
loadVectorReceiver receiver;

void fuzzReceiver(loadVectorReceiver* r) {
    *r = receiver;
}

// A load vector with the room the receiver's counts need.
struct VectorRoom {
    loadVector lv;
    int status[MAX_INDICES / 32 + 2];
    float li[MAX_INDICES];
};

void prepare(VectorRoom* r) {
    r->lv.status = r->status;
    r->lv.li = r->li;
}

bool_t code(XDR* x, VectorRoom* r, NUVHeader* h) {
    return xdr_loadvector(x, &r->lv, h, x->x_op == XDR_DECODE ? "fuzzhost" : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    NUVHeader hdr = fuzz::headerOf(in.byte());
    uint8_t counts = in.byte();
    uint8_t flags = in.byte();
    receiver.numIndx = NBUILTINDEX + counts % (MAX_INDICES - NBUILTINDEX + 1);
    receiver.numUsrIndx = (counts >> 4) % (receiver.numIndx - NBUILTINDEX + 1);
    receiver.checkSum = (flags & 4) != 0 ? 0x1234 : 0;
    receiver.quietChecksum = (flags & 1) != 0;
    receiver.ignoreChecksum = (flags & 2) != 0;
    loadVectorReceiverHook = fuzzReceiver;
    // The decoded resource pairs belong to the codec until its next decode.
    fuzz::codecRound<VectorRoom>(in.rest(), &hdr, code, prepare, [](VectorRoom*, NUVHeader*) {}, true);
    return 0;
}
