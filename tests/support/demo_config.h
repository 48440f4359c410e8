// The demo configuration of etc/demo (the environment file, the shared and
// cluster files and the hosts file) filled in for a host of the caller's
// choosing, as scripts/demo fills it for the machine it runs on; for the
// tests and drivers that run the demo daemon in namespaces of their own.
#pragma once

#include <filesystem>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace dok::test {

// The host the demo runs as.
struct DemoHost {
    std::string name;
    std::string address;  // IPv4
    int port;
    std::string arch;     // the machine's architecture as the daemon detects it; "" for none
};

// The template with every @WORD@ replaced; "" when the template cannot be
// read. A word left over (a template and this table out of step) is
// reported in *leftover.
inline std::string fillDemoTemplate(const std::string& path, const std::vector<std::pair<std::string, std::string>>& words,
                                    bool* leftover) {
    std::string text = readFile(path);
    for (const auto& [word, value] : words)
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
            text.replace(at, word.size(), value);
    if (text.find('@') != std::string::npos)
        *leftover = true;
    return text;
}

// Writes the demo configuration under dir: the environment file in
// dir/etc (the -d directory of dok, QAL_ENVDIR of dokq), the other files in
// dir/conf, the log directory dir/log; the server directory is serverDir.
// False when a template is missing or left a word unfilled.
inline bool writeDemoConfiguration(const std::string& sourceDir, const std::string& dir, const std::string& serverDir,
                                   const DemoHost& host) {
    const struct passwd* me = getpwuid(getuid());
    const std::vector<std::pair<std::string, std::string>> words = {
        {"@HOST@", host.name},
        {"@ADDR@", host.address},
        {"@PORT@", std::to_string(host.port)},
        {"@CONFDIR@", dir + "/conf"},
        {"@SERVERDIR@", serverDir},
        {"@LOGDIR@", dir + "/log"},
        {"@ADMIN@", me != nullptr ? me->pw_name : "root"},
        {"@ARCH@", host.arch.empty() ? "unknown" : host.arch},
    };
    const std::pair<const char*, std::string> files[] = {
        {"qal.conf.in", dir + "/etc/qal.conf"},
        {"qal.shared.in", dir + "/conf/qal.shared"},
        {"qal.cluster.demo.in", dir + "/conf/qal.cluster.demo"},
        {"hosts.in", dir + "/conf/hosts"},
    };
    bool leftover = false;
    for (const auto& [name, target] : files) {
        std::string text = fillDemoTemplate(sourceDir + "/etc/demo/" + name, words, &leftover);
        if (text.empty())
            return false;
        writeFile(target, text);
    }
    std::filesystem::create_directories(dir + "/log");
    return !leftover;
}

}  // namespace dok::test
