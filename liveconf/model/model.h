// The file model's own interface to the floors above it: tokens and their
// texts, line and item records, the lazily split table rows, serialisation
// and the write of an object's file. Built on the engine's state floor
// (liveconf/state/state.h) only.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "liveconf/state/state.h"

namespace dok::lic {

// Serialises a file's line list into text.
bool serialise(list_t* lineList, std::string& out);
// Logs every entry of a line list, with its sections' titles and lines and
// its items' tokens, at LOG_DEBUG3 (model_dump.cpp).
void dumpLineList(list_t* lines);
// Appends the text of a token list (groups included) to out.
void serialiseTokens(list_t* list, std::string& out);

// Writes the file of an object into the live directory, with the backup of
// the file as first read before the first copy. With held (the engine lock,
// which the caller holds exactly once), the lock is released over the disk
// work and taken again to put the copy in place and publish its check sum;
// without, the caller keeps the lock throughout. The update thread is the
// only writer while it runs, so copies land in the order of the model's
// states. 0, or -1 with the persistence failure set.
int writeObjectFile(LiC_operation* operation, std::unique_lock<std::recursive_mutex>* held);

// Frees a whole line list with its sections (items are freed with the table).
void freeLineList(list_t* list);
void freeItem(itemEntry* item);
// Frees the model state of the intake.
void resetIntake();

// The section of an object type, or null.
const char* sectionOf(int objectType);

// True when a key holds NAME.
bool holdsName(const char* key);
bool isValueToken(const itemInfoEntry* t);
// A token of the kind holding a copy of text (null: no value). A common text
// (a run of blanks or tabs, one character) points into a constant table,
// another is kept in the token's own block: one allocation per token.
itemInfoEntry* newToken(int kind, const char* text);
itemInfoEntry* newToken(int kind, const char* text, size_t len);
// Frees a token's text or sub-list and leaves it empty.
void clearTokenValue(itemInfoEntry* t);
// Gives a token a copy of text in place of its value; -1 when memory runs
// out (the token keeps its value then).
int setTokenText(itemInfoEntry* t, const char* text);
// Moves from's value (text or sub-list) into target, whose own value is
// freed; from is left empty. -1 when memory runs out (nothing moved).
int moveTokenValue(itemInfoEntry* target, itemInfoEntry* from);
// A list of tokens: nameless, which saves a copy of the name in every item.
list_t* newTokenList();
// Splits text into tokens appended to list by the format ('V' a table row
// by the section's titles, 'H' a key=value body, 'T' a title line); the
// name, when nameBuf is given, into nameBuf. 0, 1 when a table row does not
// fit its titles, -1 when the text does not split or memory runs out.
int splitTokens(const char* text, size_t len, char format, sectionEntry* section, list_t* list, char* nameBuf);
// The tokens of an item, built from its row text on first use; null when
// memory runs out (the item keeps its text then).
list_t* itemTokens(itemEntry* item);
// Builds the tokens of every row of a section (before its titles change, as
// the rows are split by the titles). 0, or -1 when memory runs out.
int buildSectionRows(sectionEntry* section);

// A token list's head seen as a token: only its links may be read.
inline itemInfoEntry* tokenHead(list_t* list) {
    return reinterpret_cast<itemInfoEntry*>(list);
}
inline void insertTokenAfter(list_t* list, itemInfoEntry* after, itemInfoEntry* t) {
    listInsertEntryAfter(list, reinterpret_cast<listEntry_t*>(after), reinterpret_cast<listEntry_t*>(t));
}

// Frees one line entry (a section line with its whole section).
void freeLineEntry(lineEntry* line);
// Gives a line text it owns in place of its data (the data freed unless
// borrowed). An item line whose key is renamed takes its own copy.
void setLineText(lineEntry* l, char* text);
// Makes an item line borrow its key from its item table entry in place of
// its data. The entry must outlive the line, or the line be freed unread.
void shareItemKey(lineEntry* l, hEnt* ent);

}  // namespace dok::lic
