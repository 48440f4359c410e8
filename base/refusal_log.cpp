// Rate limits of refusal lines (see refusal_log.h).
#include "base/refusal_log.h"

long dok::RefusalLog::note(const std::string& key, time_t now) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        if (index_.size() >= maxKeys_) {
            // The oldest entry's node serves the new key: a full table
            // allocates nothing more.
            Entry& oldest = byLine_.front();
            index_.erase(oldest.key);
            oldest.key.assign(key);
            oldest.lastLine = now;
            oldest.since = 0;
            byLine_.splice(byLine_.end(), byLine_, byLine_.begin());
        } else {
            byLine_.push_back(Entry{key, now, 0});
        }
        index_.emplace(byLine_.back().key, std::prev(byLine_.end()));
        return 1;
    }
    Entry& e = *it->second;
    e.since++;
    if (now - e.lastLine < interval_)
        return 0;
    long count = e.since;
    e.lastLine = now;
    e.since = 0;
    byLine_.splice(byLine_.end(), byLine_, it->second);
    return count;
}
