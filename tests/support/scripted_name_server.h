// A name server that answers as the test says: the reverse names (PTR) of
// addresses and the addresses (A) of names, over datagrams on the
// name-service port (53) of an address of the namespace it is made in; any
// other question about a name it knows has no answer records, and one about
// a name it does not know is answered "no such name". Whoever holds an
// address block answers its reverse names so, any name they like; whoever
// holds a zone changes its names' addresses when they like (rename,
// relist), and may make a name of it an alias of any other name, giving in
// the same answer whatever addresses it likes for that other name, as a
// server that answers for a zone of its own does (alias). Made inside a
// host's namespace (NetnsCluster::inHost); it answers on a thread of its
// own until destroyed. Point a host at it with SilentNameServer::resolvConf.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dok::test {

class ScriptedNameServer {
public:
    // reverse: address text -> name; forward: name -> IPv4 address texts.
    ScriptedNameServer(const std::string& address, std::map<std::string, std::string> reverse,
                       std::map<std::string, std::vector<std::string>> forward)
        : forward_(std::move(forward)) {
        for (auto& [addr, name] : reverse)
            reverse_[reverseName(addr)] = name;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
            return;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedNameServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    ScriptedNameServer(const ScriptedNameServer&) = delete;
    ScriptedNameServer& operator=(const ScriptedNameServer&) = delete;

    bool ok() const { return ok_; }
    // Questions answered so far.
    int answered() const { return answered_.load(); }

    // From now on the address's reverse name is name; the name's addresses
    // are addresses (none: the name is not known any more).
    void rename(const std::string& address, const std::string& name) {
        std::lock_guard<std::mutex> held(lock_);
        reverse_[reverseName(address)] = name;
    }
    void relist(const std::string& name, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> held(lock_);
        if (addresses.empty())
            forward_.erase(lower(name));
        else
            forward_[lower(name)] = std::move(addresses);
    }
    // From now on every question about name is answered "name CNAME
    // target" and, for its addresses (A), "target A <address>" for each of
    // addresses in the same answer, whatever the server answers when asked
    // about target itself.
    void alias(const std::string& name, const std::string& target, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> held(lock_);
        aliases_[lower(name)] = {target, std::move(addresses)};
    }

private:
    static constexpr uint16_t kTypeA = 1;
    static constexpr uint16_t kTypeCname = 5;
    static constexpr uint16_t kTypePtr = 12;

    struct Alias {
        std::string target;
        std::vector<std::string> addresses;
    };

    // "a.b.c.d" -> "d.c.b.a.in-addr.arpa".
    static std::string reverseName(const std::string& address) {
        struct in_addr a;
        if (inet_pton(AF_INET, address.c_str(), &a) != 1)
            return "";
        const auto* b = reinterpret_cast<const unsigned char*>(&a);
        return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
               std::to_string(b[0]) + ".in-addr.arpa";
    }
    static std::string lower(std::string s) {
        for (char& c : s)
            c = (char)std::tolower((unsigned char)c);
        return s;
    }
    static void put16(std::string& out, uint16_t v) {
        out.push_back((char)(v >> 8));
        out.push_back((char)(v & 0xff));
    }
    static std::string encodedName(const std::string& name) {
        std::string out;
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos)
                dot = name.size();
            out.push_back((char)(dot - start));
            out += name.substr(start, dot - start);
            start = dot + 1;
        }
        out.push_back('\0');
        return out;
    }
    // One answer record of the question's name (a pointer to it), or of the
    // name owner encodes.
    static void record(std::string& out, uint16_t type, const std::string& data, const std::string& owner = "") {
        if (owner.empty())
            put16(out, 0xc00c);
        else
            out += owner;
        put16(out, type);
        put16(out, 1);
        put16(out, 0);
        put16(out, 60);
        put16(out, (uint16_t)data.size());
        out += data;
    }

    // The reply to a query, or "" for one this server does not read.
    std::string reply(const unsigned char* q, size_t len) {
        if (len < 12 || (q[2] & 0x80) != 0 || ((q[4] << 8) | q[5]) != 1)
            return "";
        std::string name;
        size_t at = 12;
        while (at < len && q[at] != 0) {
            const size_t n = q[at];
            if (n > 63 || at + 1 + n >= len)
                return "";
            if (!name.empty())
                name += ".";
            name.append(reinterpret_cast<const char*>(q) + at + 1, n);
            at += 1 + n;
        }
        if (at + 5 > len)
            return "";
        const uint16_t type = (uint16_t)((q[at + 1] << 8) | q[at + 2]);
        name = lower(name);
        std::lock_guard<std::mutex> held(lock_);
        if (auto a = aliases_.find(name); a != aliases_.end())
            return aliasReply(q, at, type, a->second);
        std::vector<std::string> data;
        bool known = false;
        if (auto r = reverse_.find(name); r != reverse_.end()) {
            known = true;
            if (type == kTypePtr)
                data.push_back(encodedName(r->second));
        }
        if (auto f = forward_.find(name); f != forward_.end()) {
            known = true;
            for (const std::string& a : f->second) {
                struct in_addr in;
                if (type == kTypeA && inet_pton(AF_INET, a.c_str(), &in) == 1)
                    data.emplace_back(reinterpret_cast<const char*>(&in), 4);
            }
        }
        std::string out(reinterpret_cast<const char*>(q), at + 5);
        out[2] = (char)(0x80 | (q[2] & 0x01) | 0x04);  // an answer, authoritative, recursion as asked
        out[3] = (char)(0x80 | (known ? 0 : 3));       // recursion available; no such name when unknown
        out[6] = 0;
        out[7] = (char)data.size();
        out[8] = out[9] = out[10] = out[11] = 0;
        for (const std::string& d : data)
            record(out, type, d);
        return out;
    }

    // The reply to a question about an alias: the alias record, and for
    // addresses the target's as the alias says.
    static std::string aliasReply(const unsigned char* q, size_t at, uint16_t type, const Alias& alias) {
        std::vector<std::string> addresses;
        for (const std::string& a : alias.addresses) {
            struct in_addr in;
            if (type == kTypeA && inet_pton(AF_INET, a.c_str(), &in) == 1)
                addresses.emplace_back(reinterpret_cast<const char*>(&in), 4);
        }
        std::string out(reinterpret_cast<const char*>(q), at + 5);
        out[2] = (char)(0x80 | (q[2] & 0x01) | 0x04);
        out[3] = (char)0x80;
        out[6] = 0;
        out[7] = (char)(1 + addresses.size());
        out[8] = out[9] = out[10] = out[11] = 0;
        const std::string target = encodedName(alias.target);
        record(out, kTypeCname, target);
        for (const std::string& d : addresses)
            record(out, kTypeA, d, target);
        return out;
    }

    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            unsigned char buf[512];
            struct sockaddr_storage from;
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
            const std::string out = reply(buf, (size_t)n);
            if (out.empty())
                continue;
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<struct sockaddr*>(&from), fromLen);
            answered_++;
        }
    }

    std::mutex lock_;  // the answers, which the test may change while the thread serves
    std::map<std::string, std::string> reverse_;
    std::map<std::string, std::vector<std::string>> forward_;
    std::map<std::string, Alias> aliases_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace dok::test
