// The small toolkit every library uses behind the system's C-shaped
// interfaces: owners of descriptors, streams, directories and malloc'd
// blocks, a clean-up at scope exit, one lock holder, one heap-text setter,
// one yes/no parser, small text tests and trimming, and number parsing that checks the
// whole text. Nothing here logs or throws.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <unistd.h>

#include "base/crit_sect.h"

namespace dok {

// Owns one file descriptor and closes it when it goes; move-only. -1 holds
// nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor to the caller, who closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held (keeping errno) and holds fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr)
            fclose(f);
    }
};
// Owns a stdio stream and closes it when it goes.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
// Owns a block from malloc, calloc, realloc or strdup and frees it when it
// goes.
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// A deleter that hands a held pointer to the library function that releases
// it (closedir, a codec's free, ...).
template <auto Free>
struct CallFree {
    template <typename T>
    void operator()(T* p) const {
        if (p != nullptr)
            Free(p);
    }
};
// Owns an open directory stream and closes it when it goes.
using UniqueDir = std::unique_ptr<DIR, CallFree<closedir>>;

// Runs a clean-up when the scope ends, on every path out (for a record a
// decoder filled in part, a table whose values must be freed).
template <typename F>
class OnScopeExit {
public:
    explicit OnScopeExit(F f) : f_(std::move(f)) {}
    ~OnScopeExit() { f_(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
    F f_;
};

// Holds a lock while it lives; Lock gives lock(m) and unlock(m) results.
template <int (*Enter)(pthread_mutex_t*), int (*Leave)(pthread_mutex_t*)>
class HeldMutex {
public:
    explicit HeldMutex(pthread_mutex_t* m) : m_(m) { Enter(m_); }
    ~HeldMutex() { Leave(m_); }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    pthread_mutex_t* m_;
};
// A pthread mutex held for a scope.
using MutexLock = HeldMutex<pthread_mutex_lock, pthread_mutex_unlock>;
// A critical section (a real lock only in thread mode) held for a scope.
using CritSectLock = HeldMutex<critSectEnter_, critSectLeave_>;

// Replaces the heap text in *slot by a heap copy of value (null frees it and
// leaves null). On a lack of memory the slot keeps its old text and false is
// returned.
inline bool setText(char** slot, const char* value) {
    char* copy = nullptr;
    if (value != nullptr) {
        copy = strdup(value);
        if (copy == nullptr)
            return false;
    }
    free(*slot);
    *slot = copy;
    return true;
}

// The one reading of a yes/no setting: yes when its text starts with 'y' or
// 'Y'; an unset value is no.
inline bool paramIsYes(const char* value) {
    return value != nullptr && (value[0] == 'y' || value[0] == 'Y');
}

// White space as the text scanners mean it: blank, tab, newline, vertical
// tab, form feed and carriage return, whatever locale is set.
inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether text is null or holds nothing but white space.
inline bool isBlankText(const char* text) {
    if (text == nullptr)
        return true;
    while (isBlank(*text))
        text++;
    return *text == '\0';
}

// text without its leading and trailing white space.
inline std::string trimmed(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b]))
        b++;
    while (e > b && isBlank(text[e - 1]))
        e--;
    return std::string(text.substr(b, e - b));
}

// The text, or "" for a null one (for log lines and copies that must not
// read through null).
inline const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The name of a record that has one; "" for a null record or name.
template <typename Record>
const char* nameOf(const Record* record) {
    return record != nullptr ? orEmpty(record->name) : "";
}

// Whether text begins with prefix (an empty prefix always matches).
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

// Parses the whole of text as a number of type T (integers in the given base,
// floating point in decimal); false, with out untouched, for an empty text,
// trailing characters or a value out of T's range.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
    T v{};
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) {
        (void)base;
        r = std::from_chars(text.data(), text.data() + text.size(), v);
    } else {
        r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    }
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    out = v;
    return true;
}

// Parses a number at the start of text (after optional white space and a
// leading '+', both accepted as strtol does); returns how many characters were
// used (0 when no number is there or it does not fit T, with out untouched).
template <typename T>
size_t parseLeadingNumber(std::string_view text, T& out, int base = 10) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    size_t start = i;
    if (i < text.size() && text[i] == '+' && i + 1 < text.size() && text[i + 1] != '-')
        start = ++i;
    T v{};
    std::from_chars_result r;
    const char* b = text.data() + start;
    const char* e = text.data() + text.size();
    if constexpr (std::is_floating_point_v<T>) {
        (void)base;
        r = std::from_chars(b, e, v);
    } else {
        r = std::from_chars(b, e, v, base);
    }
    if (r.ec != std::errc() || r.ptr == b)
        return 0;
    out = v;
    return static_cast<size_t>(r.ptr - text.data());
}

}  // namespace dok
