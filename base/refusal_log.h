// Rate limits for the lines a daemon writes about requests it refuses: an
// outside sender can send refused requests without end, and a line for each
// would fill the disk. Per sender and reason, the first refusal is logged
// and later ones only counted; once an interval has passed, the next refusal
// brings one summary line with the count. Main thread only.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dok {

class RefusalLog {
public:
    // interval: seconds between two lines of one key; maxKeys: senders and
    // reasons remembered. A full table forgets the key whose last line is
    // oldest (one whose interval has passed, if any has), never all: a key
    // forgotten has its next refusal logged, so the limit holds for every key
    // as long as no more than maxKeys of them had a line within one interval.
    explicit RefusalLog(time_t interval = 60, size_t maxKeys = 4096)
        : interval_(interval), maxKeys_(maxKeys > 0 ? maxKeys : 1) {}

    // What to log for a refusal of key at now: 0 nothing; 1 the refusal's own
    // line (the first of the key, or the first after a quiet interval); n > 1
    // a summary of n refusals, this one included, since the last line.
    long note(const std::string& key, time_t now);

    void clear() {
        index_.clear();
        byLine_.clear();
    }

private:
    struct Entry {
        std::string key;
        time_t lastLine = 0;
        long since = 0;  // refusals since the last line
    };
    time_t interval_;
    size_t maxKeys_;
    // The keys in the order of their last lines, the oldest first; the index
    // names each by its entry's own key.
    std::list<Entry> byLine_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace dok
