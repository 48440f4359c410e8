// Captures every line the log writes while an object lives, through the
// system-logger sink, with every level and the chosen debug classes on.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "tests/support/wait.h"

namespace dok::test {

// Lines reach the sink without time, each with its level (levels past
// LOG_DEBUG arrive as LOG_DEBUG); of a run of equal lines only the first is
// passed on, so a test logs distinct texts in a row within one capture. The
// sink may be called from any thread.
class LogCapture {
public:
    // classes: the debug classes (logclass) on while capturing; -1 keeps them.
    explicit LogCapture(int classes = -1) {
        oldMask_ = getCurLogMask();
        oldDest_ = getLog_dest();
        oldSink_ = kxSyslogSink;
        oldClass_ = logclass;
        {
            std::lock_guard<std::mutex> lock(mu());
            captured().clear();
        }
        kxSyslogSink = [](int level, const char* text) {
            std::lock_guard<std::mutex> lock(mu());
            captured().push_back({level, text});
        };
        setLog_dest(0);
        kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
        if (classes >= 0)
            logclass = classes;
        // Ends any run of equal lines an earlier test left behind; the marker
        // itself is not kept.
        kx_syslog(LOG_DEBUG, "log capture starts");
        std::lock_guard<std::mutex> lock(mu());
        captured().clear();
    }
    ~LogCapture() {
        kx_setlogmask(oldMask_);
        setLog_dest(oldDest_);
        kxSyslogSink = oldSink_;
        logclass = oldClass_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        int level;
        std::string text;
    };

    // Every line captured so far, each ended by a newline.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mu());
        std::string all;
        for (const Line& l : captured())
            all += l.text + "\n";
        return all;
    }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mu());
        return captured();
    }
    // The level of the first line holding part; -1 when none does.
    int levelOf(const std::string& part) const {
        for (const Line& l : lines())
            if (l.text.find(part) != std::string::npos)
                return l.level;
        return -1;
    }
    // Forgets what was captured so far.
    void clear() {
        std::lock_guard<std::mutex> lock(mu());
        captured().clear();
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    // Waits until a line holding part has been logged (false at the deadline).
    bool waitForLine(const std::string& part) const {
        return waitFor([&] { return contains(part); });
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& captured() {
        static std::vector<Line> kept;
        return kept;
    }
    int oldMask_;
    int oldDest_;
    int oldClass_;
    void (*oldSink_)(int, const char*);
};

// Runs fn with the log captured (and the given debug classes on); returns
// the lines it wrote.
inline std::string captureLog(const std::function<void()>& fn, int classes = -1) {
    LogCapture log(classes);
    fn();
    return log.text();
}

}  // namespace dok::test
