// Encoding and decoding of the load vector, the datagram every host sends to
// the master each exchange interval.
#include <benchmark/benchmark.h>

#include <vector>

#include "comm/wire/load_vector.h"

namespace {

int benchIndices = 11;

void benchReceiver(loadVectorReceiver* r) {
    *r = loadVectorReceiver{benchIndices, benchIndices - 11, 0x2a2a, false, false};
}

// A vector as a busy host sends it: varied values over the whole range.
struct Vector {
    std::vector<int> status;
    std::vector<float> li;
    loadVector lv{};
    explicit Vector(int n) : status(n / 32 + 2, 0), li(n) {
        for (int i = 0; i < n; i++)
            li[i] = 0.37f * (float)(i * i + 1);
        lv.hostNo = 17;
        lv.seqNo = 1234;
        lv.checkSum = 0x2a2a;
        lv.numIndx = n;
        lv.numUsrIndx = n - 11;
        lv.status = status.data();
        lv.li = li.data();
    }
};

// One vector of n indices, a buffer for its message, and this daemon set up
// to expect n indices.
struct Setup {
    Vector v;
    std::vector<char> buf = std::vector<char>(8192);
    NUVHeader hdr;
    explicit Setup(int n) : v(n) {
        benchIndices = n;
        loadVectorReceiverHook = benchReceiver;
        hdr.version = NUV_XDR_VERSION;
    }
};

void BM_LoadVectorEncode(benchmark::State& state) {
    Setup s((int)state.range(0));
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, s.buf.data(), (u_int)s.buf.size(), XDR_ENCODE);
        if (!xdr_loadvector(&x, &s.v.lv, &s.hdr))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(s.buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LoadVectorDecode(benchmark::State& state) {
    Setup s((int)state.range(0));
    XDR x;
    xdrmem_create(&x, s.buf.data(), (u_int)s.buf.size(), XDR_ENCODE);
    xdr_loadvector(&x, &s.v.lv, &s.hdr);
    u_int len = xdr_getpos(&x);
    Vector out((int)state.range(0));
    for (auto _ : state) {
        XDR d;
        xdrmem_create(&d, s.buf.data(), len, XDR_DECODE);
        if (!xdr_loadvector(&d, &out.lv, &s.hdr, "bench"))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.li.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LoadVectorEncode)->Arg(11)->Arg(50);
BENCHMARK(BM_LoadVectorDecode)->Arg(11)->Arg(50);
