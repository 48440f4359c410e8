// Rate limits of refusal lines (see refusal_log.h).
#include "base/refusal_log.h"

long dok::RefusalLog::note(const std::string& key, time_t now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        if (keys_.size() >= maxKeys_)
            keys_.clear();
        keys_.emplace(key, Entry{now, 0});
        return 1;
    }
    Entry& e = it->second;
    e.since++;
    if (now - e.lastLine < interval_)
        return 0;
    long count = e.since;
    e.lastLine = now;
    e.since = 0;
    return count;
}
