// Official host names of the test's own behind kxOfficialHostNameHook, the
// hook through which the configuration library's readers resolve host names:
// each name the test gives has one official name; any other does not resolve.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "base/seams.h"

namespace dok::test {

// Installs the names for the life of the object and puts the old hook back.
class ScopedOfficialNames {
public:
    explicit ScopedOfficialNames(std::map<std::string, std::string> names)
        : saved_(kxOfficialHostNameHook) {
        table() = std::move(names);
        kxOfficialHostNameHook = lookUp;
    }
    ~ScopedOfficialNames() {
        kxOfficialHostNameHook = saved_;
        table().clear();
    }
    ScopedOfficialNames(const ScopedOfficialNames&) = delete;
    ScopedOfficialNames& operator=(const ScopedOfficialNames&) = delete;

private:
    static std::map<std::string, std::string>& table() {
        static std::map<std::string, std::string> names;
        return names;
    }
    static char* lookUp(const char* name, char* buf, int size) {
        auto it = table().find(name);
        if (it == table().end() || (int)it->second.size() >= size)
            return nullptr;
        memcpy(buf, it->second.c_str(), it->second.size() + 1);
        return buf;
    }
    char* (*saved_)(const char*, char*, int);
};

}  // namespace dok::test
