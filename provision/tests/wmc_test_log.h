// The module's log lines kept for the provisioning tests that read them:
// installs itself as the log callback of the settings block, with the debug
// setting on, and puts the block back afterwards.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <syslog.h>
#include <vector>

#include "base/log.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"

namespace dok::test {

class WmcLogLines {
public:
    WmcLogLines() : oldMask_(getCurLogMask()) {
        _gparams = wmc_gparams_t{};
        _gparams.debug = 1;
        _gparams.log_callback = &WmcLogLines::callback;
        kx_setlogmask((1 << (LOG_DEBUG + 1)) - 1);
        wmc_init_debug_mode();
        wmc_init_syslog();
        clear();
    }
    ~WmcLogLines() {
        _gparams = wmc_gparams_t{};
        wmc_init_debug_mode();
        kx_setlogmask(oldMask_);
    }
    WmcLogLines(const WmcLogLines&) = delete;
    WmcLogLines& operator=(const WmcLogLines&) = delete;

    static void clear() {
        std::lock_guard<std::mutex> lock(mu());
        kept().clear();
    }
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu());
        return kept();
    }
    static std::string text() {
        std::string all;
        for (const std::string& l : lines())
            all += l + "\n";
        return all;
    }
    // Lines that contain part.
    static int count(const std::string& part) {
        int n = 0;
        for (const std::string& l : lines())
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    static void callback(int, const char* fmt, va_list ap) {
        char line[20000];
        vsnprintf(line, sizeof line, fmt, ap);
        std::lock_guard<std::mutex> lock(mu());
        kept().push_back(line);
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& kept() {
        static std::vector<std::string> v;
        return v;
    }
    int oldMask_;
};

}  // namespace dok::test
