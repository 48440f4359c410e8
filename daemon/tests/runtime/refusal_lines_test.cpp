// The rate limit of refusal lines over made-up senders: a line per sender
// and reason, but no more than a bounded number per reason over all senders,
// the rest counted and the count written with a later minute's first line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "base/log.h"
#include "daemon/runtime/refusal_lines.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

struct sockaddr_storage sender(uint32_t n) {
    struct sockaddr_storage a = {};
    auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(4000);
    in->sin_addr.s_addr = htonl(0xc6130000u | n);  // 198.19.x.y
    return a;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST(RefusalLines, SendersMadeUpByTheThousandGetABoundedNumberOfLinesPerReason) {
    dok::test::FakeClock clock(1711800000);
    dok::test::LogCapture log;
    int written = 0;
    for (uint32_t n = 1; n <= 1000; n++) {
        if (dok::refusalLogged(sender(n), "unknown host", "test")) {
            written++;
            kx_syslog(LOG_WARNING, "test: refused sender %u", n);
        }
    }
    EXPECT_EQ(written, dok::kRefusalLinesPerReason);
    // Another reason has room of its own.
    EXPECT_TRUE(dok::refusalLogged(sender(1), "unknown request code", "test"));
    EXPECT_EQ(count(log.text(), "test: refused sender"), (size_t)dok::kRefusalLinesPerReason) << log.text();

    // A minute on, the next line comes after the count of what was folded.
    dok::test::FakeClock::advance(dok::kRefusalInterval);
    EXPECT_TRUE(dok::refusalLogged(sender(2000), "unknown host", "test"));
    const long folded = 1000 - dok::kRefusalLinesPerReason;
    EXPECT_TRUE(log.contains("test: " + std::to_string(folded) + " more requests from " + std::to_string(folded) +
                             " senders refused (unknown host) without a line of their own"))
        << log.text();
}

}  // namespace
