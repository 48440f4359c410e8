// Environment variables set or unset for a test and put back when it ends,
// and the environment directory a configuration-reading test points at.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace dok::test {

// Sets and unsets environment variables and puts them back when it goes.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.count(name) != 0)
            return;
        const char* v = getenv(name.c_str());
        saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Points the environment reader at a directory that lives as long as the test
// process, holding a qal.conf with the two keys the reader requires and an
// empty nuv.conf: every other key comes from the process environment. For the
// case that calls it: the test main puts the environment back, and the
// reader chooses its files again, before the next case.
inline void useTestEnvDir() {
    static TempDir envDir(0755, "dok-test-env");
    static const bool filled = [] {
        const std::string& dir = envDir.path();
        writeFile(dir + "/qal.conf", "QAL_CONFDIR=" + dir + "\nQAL_SERVERDIR=" + dir + "\n");
        writeFile(dir + "/nuv.conf", "");
        return true;
    }();
    (void)filled;
    setenv("QAL_ENVDIR", envDir.path().c_str(), 1);
    setenv("NUV_ENVDIR", envDir.path().c_str(), 1);
}

}  // namespace dok::test
