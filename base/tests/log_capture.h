// Captures, while it lives, every line the log writes through the
// system-logger sink.
#pragma once

#include <string>

#include "base/log.h"

namespace basetest {

// Collects what the log writes while it lives; every level is enabled. Lines
// go to the system-logger sink, which passes on only the first of a run of
// equal lines, so a test logs distinct texts in a row within one capture.
class LogCapture {
public:
    LogCapture() {
        oldMask_ = getCurLogMask();
        oldDest_ = getLog_dest();
        oldSink_ = kxSyslogSink;
        captured().clear();
        kxSyslogSink = [](int, const char* text) { captured() += std::string(text) + "\n"; };
        setLog_dest(0);
        kx_setlogmask(0x7ff);
        // Ends any run of equal lines an earlier test left behind.
        kx_syslog(LOG_DEBUG, "log capture starts");
    }
    ~LogCapture() {
        kx_setlogmask(oldMask_);
        setLog_dest(oldDest_);
        kxSyslogSink = oldSink_;
    }
    std::string text() const { return captured(); }

private:
    static std::string& captured() {
        static std::string lines;
        return lines;
    }
    int oldMask_;
    int oldDest_;
    void (*oldSink_)(int, const char*);
};

}  // namespace basetest
