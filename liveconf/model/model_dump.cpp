// The model as the debug log shows it: every entry of a file's line list
// with its kind and text, a section with its name, titles and lines, an
// item with its tokens (kind, column title, text), and the item table.
#include <cstring>

#include "base/log.h"
#include "liveconf/model/model.h"

namespace dok::lic {

namespace {

void dumpTokens(list_t* list) {
    for (itemInfoEntry* t = tokenHead(list)->forw; t != tokenHead(list); t = t->forw) {
        kx_syslog(LOG_DEBUG3, "Item name:%d", t->kind);
        if (t->title != nullptr)
            kx_syslog(LOG_DEBUG3, "Item title name:%s", t->title);
        if (t->isMulti)
            dumpTokens(static_cast<list_t*>(t->value));
        else
            kx_syslog(LOG_DEBUG3, "Item data:%s", t->value != nullptr ? static_cast<char*>(t->value) : "");
    }
}

// The tokens of an item; a row no request has split yet is split into a
// list of the dump's own, so that the dump leaves the model as it was.
void dumpItemTokens(itemEntry* item) {
    if (item->itemInfoList != nullptr || item->rowText == nullptr) {
        if (item->itemInfoList != nullptr)
            dumpTokens(item->itemInfoList);
        return;
    }
    list_t* toks = newTokenList();
    if (toks != nullptr &&
        splitTokens(item->rowText, strlen(item->rowText), item->section->format, item->section, toks, nullptr) == 0)
        dumpTokens(toks);
    else
        kx_syslog(LOG_DEBUG3, "Item data:%s", item->rowText);
    LiC_freeItemInfoList(toks);
}

itemEntry* itemOfKey(const char* key) {
    hEnt* e = key != nullptr && items() != nullptr ? h_getEnt_(items(), key) : nullptr;
    return e != nullptr ? static_cast<itemEntry*>(e->hData) : nullptr;
}

void dumpSection(sectionEntry* s) {
    kx_syslog(LOG_DEBUG3, "Section Name:%s", s->name != nullptr ? s->name : "");
    kx_syslog(LOG_DEBUG3, "Section TitleList:");
    if (s->titleList != nullptr)
        dumpTokens(s->titleList);
    kx_syslog(LOG_DEBUG3, "Section LineList:");
    if (s->lineList != nullptr)
        dumpLineList(s->lineList);
}

}  // namespace

void dumpLineList(list_t* lines) {
    for (auto* l = reinterpret_cast<lineEntry*>(lines->forw); l != reinterpret_cast<lineEntry*>(lines); l = l->forw) {
        const char* text = l->data != nullptr ? static_cast<char*>(l->data) : "";
        switch (l->kind) {
        case LIC_LINE_SECTION:
            kx_syslog(LOG_DEBUG3, "Section Entry:");
            kx_syslog(LOG_DEBUG3, "name:%d", l->kind);
            if (l->data != nullptr)
                dumpSection(static_cast<sectionEntry*>(l->data));
            break;
        case LIC_LINE_ITEM: {
            kx_syslog(LOG_DEBUG3, "item name:%d", l->kind);
            kx_syslog(LOG_DEBUG3, "item data:%s", text);
            if (itemEntry* item = itemOfKey(static_cast<char*>(l->data)))
                dumpItemTokens(item);
            break;
        }
        case LIC_LINE_COMMENT:
            kx_syslog(LOG_DEBUG3, "Comments Entry:");
            kx_syslog(LOG_DEBUG3, "name:%d", l->kind);
            kx_syslog(LOG_DEBUG3, "data:%s", text);
            break;
        case LIC_LINE_EMPTY:
            kx_syslog(LOG_DEBUG3, "EmptyLine Entry:");
            kx_syslog(LOG_DEBUG3, "name:%d\n", l->kind);
            kx_syslog(LOG_DEBUG3, "data:%s", text);
            break;
        default:
            kx_syslog(LOG_DEBUG3, "Common Entry:");
            kx_syslog(LOG_DEBUG3, "name:%d", l->kind);
            kx_syslog(LOG_DEBUG3, "data:%s", text);
        }
    }
}

}  // namespace dok::lic

using namespace dok::lic;

void LiC_displayFileLineList(int fileId) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (!debugOn())
        return;
    list_t* lines = LiC_getLineList(fileId);
    if (lines == nullptr)
        return;
    dumpLineList(lines);
    kx_syslog(LOG_DEBUG3, "Item Table:");
    hTabIter it;
    for (hEnt* e = h_firstEnt_(items(), &it); e != nullptr; e = h_nextEnt_(&it)) {
        kx_syslog(LOG_DEBUG3, "Item Entry:");
        kx_syslog(LOG_DEBUG3, "key:%s", e->keyname);
        if (e->hData != nullptr)
            dumpItemTokens(static_cast<itemEntry*>(e->hData));
    }
}
