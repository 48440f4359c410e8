// What a daemon test reads off a channel without sending it: the codes of
// the messages waiting in its send queue.
#pragma once

#include <rpc/xdr.h>
#include <vector>

#include "comm/channel/channel.h"
#include "comm/channel/channel_io.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"

namespace daemontest {

// The codes of the messages waiting in the channel's send queue, oldest
// first; the messages are taken off the queue.
inline std::vector<int> takeQueuedCodes(int ch) {
    std::vector<int> codes;
    chanEntry* table = nullptr;
    if (ch < 0 || chanData_(&table) != 0 || ch >= chanIndex_() || table[ch].sendQueue == nullptr)
        return codes;
    chanBuf* queue = table[ch].sendQueue;
    while (queue->forw != queue) {
        chanBuf* b = queue->forw;
        XDR xdrs;
        xdrmem_create(&xdrs, b->data, (u_int)b->len, XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        codes.push_back(xdr_NUVHeader(&xdrs, &hdr) ? (uint16_t)hdr.opCode : -1);
        xdr_destroy(&xdrs);
        dequeue_(b);
        chanFreeBuf_(b);
    }
    return codes;
}

}  // namespace daemontest
