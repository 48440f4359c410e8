// Fuzz target: the wire form of the topology tree, whose size estimate must
// match what the encoder writes.
#include <cstdio>
#include <cstdlib>

#include "comm/wire/topo_codec.h"
#include "tests/fuzz/codec_round.h"

namespace {

bool_t code(XDR* x, xtree* node, NUVHeader*) {
    if (x->x_op == XDR_ENCODE) {
        u_int start = xdr_getpos(x);
        if (!xtree_encode(x, node))
            return FALSE;
        if ((int)(xdr_getpos(x) - start) != xtree_xdrsize(node)) {
            fprintf(stderr, "fuzz: the tree's size estimate differs from its encoding\n");
            abort();
        }
        return TRUE;
    }
    return xtree_decode(x, node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NUVHeader hdr = fuzz::headerOf(NUV_XDR_VERSION);
    fuzz::codecRound<xtree>(
        std::vector<char>(data, data + size), &hdr, code, xtree_init,
        [](xtree* node, NUVHeader*) { xtree_fini(node); }, true);
    return 0;
}
