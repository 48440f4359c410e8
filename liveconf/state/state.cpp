// The engine's state and the services every floor of it shares: the lock,
// the debug condition, the user switch, allocation through the test seam,
// interned column titles, failure notes and official host names.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "comm/names/name_service.h"
#include "liveconf/state/state.h"

// Defines the one State object that the engine works on, and the small services around it. Two
// separate recursive locks are kept here: one for the engine's data, one held for as long as the
// process runs as the manager user. Allocation goes through a replaceable hook, and host names are
// resolved except in the update thread.
confMappingFile* LiC_Psis_confMappingFile = nullptr;
void* (*licCallocHook)(size_t count, size_t size) = calloc;

namespace dok::lic {

State g;

namespace {

// Starts false in each thread, so only a thread that sets it skips name resolution.
thread_local bool tlsInUpdateThread = false;

std::recursive_mutex& identityLock() {
    static std::recursive_mutex m;
    return m;
}

}  // namespace

std::recursive_mutex& engineLock() {
    static std::recursive_mutex m;
    return m;
}

bool inUpdateThread() {
    return tlsInUpdateThread;
}
void setInUpdateThread(bool on) {
    tlsInUpdateThread = on;
}

bool debugOn() {
    return logclassFlag(LC2_LIVECONF) || logclassFlag(0);
}

// Returns with the identity lock held; the same thread must call toBase, which switches back
// before it unlocks.
void toManager() {
    identityLock().lock();
    if (g.chToManager != nullptr)
        g.chToManager();
}
void toBase() {
    if (g.chToBase != nullptr)
        g.chToBase();
    identityLock().unlock();
}

void* alloc(size_t size) {
    return licCallocHook(1, size);
}

// The extra byte stays zero from the allocation and ends the string. Length 0 gives an empty
// string, even for null text.
char* dupText(const char* text, size_t len) {
    auto* p = static_cast<char*>(licCallocHook(1, len + 1));
    if (p != nullptr && len > 0)
        memcpy(p, text, len);
    return p;
}

char* dupText(const char* text) {
    return text != nullptr ? dupText(text, strlen(text)) : nullptr;
}

// Formats into a local buffer first, so the arguments may point into g.lastError.
void noteFailure(const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kx_syslog(LOG_ERR, "%s", text);
    g.lastError = text;
    g.lastErrorComments = g.currentComments;
}

// Set nodes never move, so the pointer stays valid as titles are added. Callers must neither
// change nor free it: the set is ordered by this text.
char* internTitle(const char* title) {
    if (title == nullptr)
        return nullptr;
    return const_cast<char*>(g.titles.insert(title).first->c_str());
}

hTab* items() {
    return LiC_Psis_confMappingFile != nullptr ? &LiC_Psis_confMappingFile->itemTable : nullptr;
}

std::string officialName(const char* name, const char* who) {
    if (name == nullptr)
        return "";
    if (inUpdateThread())
        return name;
    char buf[1025];
    if (ns_getHostNameByName_(name, buf, sizeof buf) != nullptr)
        return buf;
    if (debugOn())
        kx_syslog(LOG_DEBUG, "%s: can not get official name for host <%s>", who, name);
    return name;
}

}  // namespace dok::lic
