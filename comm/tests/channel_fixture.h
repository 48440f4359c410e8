// A fresh channel table for each test, and the descriptors a test opens
// beside its channels closed afterwards.
#pragma once

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/tests/net_test_util.h"

class ChannelTest : public KeepsDescriptors {
protected:
    void SetUp() override {
        chanCleanup_();
        ASSERT_EQ(chanInit_(), 0);
    }
    void TearDown() override {
        setUseEPoll(0);
        closeEPollSocket();
        chanCleanup_();
        KeepsDescriptors::TearDown();
    }
    chanEntry& entry(int ch) {
        chanEntry* t = nullptr;
        chanData_(&t);
        return t[ch];
    }
    // A channel adopting one end of a stream pair (flags of chanOpenSock_);
    // *peer gets the other end.
    int channelPair(int* peer, int flags) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return -1;
        *peer = keep(sv[1]);
        const int ch = chanOpenSock_(sv[0], flags);
        // Not adopted (a full table): the end is still the test's.
        if (ch < 0)
            close(sv[0]);
        return ch;
    }

    // A new buffer holding bytes (len set, pos 0), or null.
    static chanBuf* bufWith(const std::string& bytes) {
        chanBuf* b = nullptr;
        if (chanAllocBuf_(&b, (int)bytes.size()) != 0)
            return nullptr;
        memcpy(b->data, bytes.data(), bytes.size());
        b->len = (int)bytes.size();
        return b;
    }
};
