// Rate limits for the lines a daemon writes about requests it refuses: an
// outside sender can send refused requests without end, and a line for each
// would fill the disk. Per sender and reason, the first refusal is logged
// and later ones only counted; once an interval has passed, the next refusal
// brings one summary line with the count. Main thread only.
#pragma once

#include <ctime>
#include <string>
#include <unordered_map>

namespace dok {

class RefusalLog {
public:
    // interval: seconds between two lines of one key; maxKeys: senders and
    // reasons remembered (a full table starts again rather than grow).
    explicit RefusalLog(time_t interval = 60, size_t maxKeys = 4096) : interval_(interval), maxKeys_(maxKeys) {}

    // What to log for a refusal of key at now: 0 nothing; 1 the refusal's own
    // line (the first of the key, or the first after a quiet interval); n > 1
    // a summary of n refusals, this one included, since the last line.
    long note(const std::string& key, time_t now);

    void clear() { keys_.clear(); }

private:
    struct Entry {
        time_t lastLine = 0;
        long since = 0;  // refusals since the last line
    };
    time_t interval_;
    size_t maxKeys_;
    std::unordered_map<std::string, Entry> keys_;
};

}  // namespace dok
