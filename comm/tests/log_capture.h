// Captures what the log writes while a piece of code runs.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_mask.h"

// Runs fn with the log on standard error at every level up to LOG_DEBUG3 and
// the given debug classes on; returns the lines written.
inline std::string captureLog(const std::function<void()>& fn, int classes = 0) {
    _kx_openlog("test", nullptr, 1, "LOG_DEBUG3");
    kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
    int savedClass = logclass;
    logclass = classes;
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    logclass = savedClass;
    return out;
}
