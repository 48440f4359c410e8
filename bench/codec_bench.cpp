// Encoding and decoding of the load vector, the datagram every host sends to
// the master each exchange interval.
#include <benchmark/benchmark.h>

#include <vector>

#include "comm/load_vector.h"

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

void BM_LoadVectorEncode(benchmark::State& state) {
    benchIndices = (int)state.range(0);
    loadVectorReceiverHook = benchReceiver;
    Vector v(benchIndices);
    std::vector<char> buf(8192);
    NUVHeader hdr;
    hdr.version = NUV_XDR_VERSION;
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        if (!xdr_loadvector(&x, &v.lv, &hdr))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LoadVectorDecode(benchmark::State& state) {
    benchIndices = (int)state.range(0);
    loadVectorReceiverHook = benchReceiver;
    Vector v(benchIndices);
    std::vector<char> buf(8192);
    NUVHeader hdr;
    hdr.version = NUV_XDR_VERSION;
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    xdr_loadvector(&x, &v.lv, &hdr);
    u_int len = xdr_getpos(&x);
    Vector out(benchIndices);
    for (auto _ : state) {
        XDR d;
        xdrmem_create(&d, buf.data(), len, XDR_DECODE);
        if (!xdr_loadvector(&d, &out.lv, &hdr, "bench"))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.li.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LoadVectorEncode)->Arg(11)->Arg(50);
BENCHMARK(BM_LoadVectorDecode)->Arg(11)->Arg(50);
