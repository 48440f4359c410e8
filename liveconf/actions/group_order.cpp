// Group member ordering: every member group stays in front of the groups
// that contain it; a request that would make a group contain itself through
// other groups (a ring) is refused before anything changes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/log.h"
#include "liveconf/actions/actions.h"

using namespace dok::lic;

namespace {

// A group's place in the working order is its index in the vector. The visited mark moves along
// with the name when a group is shifted, and it is not cleared within one ordering run.
struct GroupInfo {
    std::string name;  // item key
    int visited = 0;
};

itemInfoEntry* headOf(list_t* l) {
    return reinterpret_cast<itemInfoEntry*>(l);
}

// Positions have to be looked up again by key after every move, because an erase and insert shifts
// the groups in between.
int indexOf(const std::vector<GroupInfo>& groups, const std::string& key) {
    for (size_t i = 0; i < groups.size(); i++)
        if (groups[i].name == key)
            return static_cast<int>(i);
    return -1;
}

// Copies the item keys in line order and insists on as many as the section's item count. The new
// order is later written back line by line, which only works if each group has exactly one item
// line.
int initGroupInfo(std::vector<GroupInfo>& groups, sectionEntry* s) {
    groups.clear();
    for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw); l != reinterpret_cast<lineEntry*>(s->lineList);
         l = l->forw)
        if (l->kind == LIC_LINE_ITEM && l->data != nullptr)
            groups.push_back({static_cast<char*>(l->data), 0});
    if (static_cast<int>(groups.size()) > s->numItems) {
        kx_syslog(LOG_ERR, "actual item num more than item num<%d> saved in section", s->numItems);
        groups.clear();
        return -1;
    }
    if (static_cast<int>(groups.size()) < s->numItems) {
        kx_syslog(LOG_ERR, "actual item num less than item num<%d> saved in section", s->numItems);
        groups.clear();
        return -1;
    }
    return 0;
}

int reOrderGroup(std::vector<GroupInfo>& groups, int index, const char* section, const char* members, int quiet);

// Moves each member group that stands behind the given group to just before it, then does the same
// for that member's own members. With the order A, B, C, where A gets C and C contains B, C moves
// first to give C, A, B, and then B moves to give B, C, A.
int orderMember(itemInfoEntry* first, itemInfoEntry* end, std::vector<GroupInfo>& groups, int groupIndex,
                const char* section, int quiet) {
    // A copy of the key, since the index passed in is stale after the first move.
    std::string groupKey = groups[static_cast<size_t>(groupIndex)].name;
    for (itemInfoEntry* t = first; t != end; t = t->forw) {
        if (!isValueToken(t) || t->isMulti || t->value == nullptr)
            continue;
        std::string member = static_cast<char*>(t->value);
        // With the "@" added, the key is at most LIC_MAXNAMELEN characters long.
        if (member.size() + strlen(section) > LIC_MAXNAMELEN - 1) {
            if (!quiet)
                noteFailure("%s: name<%s@%s> too long", "LiC_orderMember", member.c_str(), section);
            return -1;
        }
        if (strcasecmp(section, "HostGroup") == 0 && !member.empty() && member[0] == '~')
            member.erase(0, 1);
        std::string key = member + "@" + section;
        if (h_getEnt_(items(), key.c_str()) == nullptr)
            continue;  // a host or a user
        int m = indexOf(groups, key);
        if (m < 0) {
            if (!quiet)
                kx_syslog(LOG_WARNING, "%s: group<%s> not in the same section", "LiC_orderMember", key.c_str());
            continue;
        }
        int gi = indexOf(groups, groupKey);
        // A member that already stands in front needs no move, and its own members are not looked
        // at.
        if (m <= gi)
            continue;
        GroupInfo moved = groups[static_cast<size_t>(m)];
        groups.erase(groups.begin() + m);
        groups.insert(groups.begin() + gi, moved);
        if (reOrderGroup(groups, gi, section, nullptr, quiet) != 0) {
            if (!quiet)
                kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_orderMember", "LiC_reOrderGroup");
            return -1;
        }
    }
    return 0;
}

int reOrderGroup(std::vector<GroupInfo>& groups, int index, const char* section, const char* members, int quiet) {
    // This reference is good only until orderMember runs, which may erase from and insert into the
    // vector; it must not be used after that.
    GroupInfo& gi = groups[static_cast<size_t>(index)];
    hEnt* e = h_getEnt_(items(), gi.name.c_str());
    if (e == nullptr || e->hData == nullptr) {
        // Both formats get the same argument; "%.0s" takes the name and prints none of it.
        if (!quiet)
            noteFailure(e == nullptr ? "%s: group named <%s> not found" : "%s: invalid hEntPtr%.0s",
                        "LiC_reOrderGroup", gi.name.c_str());
        return -1;
    }
    // Being reached a second time means the group would have to stand in front of a group that it
    // already contains. With B stored as containing A, adding B to A moves B to the front, which
    // then calls for A again.
    if (gi.visited) {
        if (!quiet)
            noteFailure("%s: group<%s> is in a ring", "LiC_reOrderGroup", gi.name.c_str());
        return -1;
    }
    gi.visited = 1;
    auto* item = static_cast<itemEntry*>(e->hData);
    int rc = 0;
    // Given members are the ones a request brings, and only they are followed. Null is used on the
    // recursive calls and means the members stored in the group's item.
    if (members != nullptr) {
        list_t* vl = LiC_createBracketValue(item->section, members);
        if (vl == nullptr)
            return -1;
        rc = orderMember(headOf(vl)->forw, headOf(vl), groups, index, section, quiet);
        LiC_freeItemInfoList(vl);
    } else {
        list_t* l = itemTokens(item);
        if (l == nullptr)
            return -1;
        // The group's index is looked up again for each value, because ordering the members of an
        // earlier value may have shifted it. The walk ends at the first failure.
        for (itemInfoEntry* t = headOf(l)->forw; t != headOf(l) && rc == 0; t = t->forw) {
            if (t->kind != LIC_TOK_VALUE || t->title == nullptr ||
                (strcmp(t->title, "GROUP_MEMBER") != 0 && strcmp(t->title, "GROUP_ADMIN") != 0 &&
                 strcmp(t->title, "ADMIN") != 0))
                continue;
            if (t->isMulti) {
                auto* sub = static_cast<list_t*>(t->value);
                rc = orderMember(headOf(sub)->forw, headOf(sub), groups, indexOf(groups, item->itemLine
                                                                                     ? static_cast<char*>(item->itemLine->data)
                                                                                     : ""),
                                 section, quiet);
            } else {
                rc = orderMember(t, t->forw, groups, indexOf(groups, static_cast<char*>(item->itemLine->data)),
                                 section, quiet);
            }
        }
    }
    if (rc != 0) {
        if (!quiet)
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_reOrderGroup", "LiC_orderMember");
        return -1;
    }
    return 0;
}

}  // namespace

// Works on a copy of the order and writes it to the section only at the end, so a ring or a
// refused reorder leaves the lines as they were. With quiet set it stops before writing and serves
// as a trial.
int LiC_orderGroup(const char* group, const char* members, int objectType, int quiet) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    const char* section = sectionOf(objectType);
    LiC_operation* op = LiC_getObjectConf(objectType);
    if (section == nullptr || op == nullptr || group == nullptr) {
        noteFailure("%s: object type <%d> of liveReq is wrong", "LiC_orderGroup", objectType);
        return -1;
    }
    itemEntry* item = LiC_findItem(objectType, group);
    if (item == nullptr) {
        if (!quiet)
            noteFailure("%s: invalid hEntPtr", "LiC_orderGroup");
        return -1;
    }
    std::vector<GroupInfo> groups;
    if (initGroupInfo(groups, item->section) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_orderGroup", "LiC_initGroupInfo");
        return -1;
    }
    std::string key = static_cast<char*>(item->itemLine->data);
    int before = indexOf(groups, key);
    if (before < 0)
        return -1;
    // Null members become an empty text, not null, so the first call does not fall back to the
    // members stored in the item.
    std::string text(members != nullptr ? members : "");
    LiC_replaceChar(text.data(), '~');
    if (reOrderGroup(groups, before, item->section->name, text.c_str(), quiet) != 0) {
        if (!quiet)
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_orderGroup", "LiC_reOrderGroup");
        return -1;
    }
    // Moves put other groups in front of this one, so its index grows when anything moved. Adding
    // B to A in the order A, B takes A from 0 to 1, and a file with time-based configuration
    // refuses that.
    int after = indexOf(groups, key);
    if (after != before && LiC_getTimebaseFlag(op->fileId)) {
        if (objectType == LiC_OBJECT_HOSTGROUP) {
            LiC_setPersistFail(12, nullptr);
            noteFailure("%s: hostgroup need to be reordered to handle the request but kxb.hosts file with time-based "
                        "configuration does not support reorder.",
                        "LiC_orderGroup");
        } else {
            LiC_setPersistFail(11, nullptr);
            noteFailure("%s: usergroup need to be reordered to handle the request but kxb.users file with time-based "
                        "configuration does not support reorder.",
                        "LiC_orderGroup");
        }
        return -1;
    }
    if (quiet)
        return 0;
    // The item lines take the names in the new order; other lines stay put.
    size_t i = 0;
    sectionEntry* s = item->section;
    for (auto* l = reinterpret_cast<lineEntry*>(s->lineList->forw); l != reinterpret_cast<lineEntry*>(s->lineList);
         l = l->forw) {
        // Only item lines use up a name, so comments and titles between them keep their place.
        if (l->kind != LIC_LINE_ITEM || i >= groups.size())
            continue;
        const std::string& name = groups[i++].name;
        if (strcmp(static_cast<char*>(l->data), name.c_str()) == 0)
            continue;
        char* text2 = dupText(name.c_str());
        if (text2 == nullptr)
            return -1;
        setLineText(l, text2);
        // The item now lives on another line and has to point to it, or a later delete would
        // remove the line of a different group.
        hEnt* e = h_getEnt_(items(), name.c_str());
        if (e != nullptr && e->hData != nullptr)
            static_cast<itemEntry*>(e->hData)->itemLine = l;
    }
    return 0;
}

// Runs the ordering as a trial that does not change the section's lines. The check for time-based
// configuration comes before the quiet exit, so it still applies and still records its failure.
int LiC_checkOrderGroup(const char* group, const char* members, char kind) {
    int type = kind == 'U' ? LiC_OBJECT_USERGROUP : kind == 'H' ? LiC_OBJECT_HOSTGROUP : LiC_OBJECT_USER;
    return LiC_orderGroup(group, members, type, 1);
}
