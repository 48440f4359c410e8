// The strict section splitter: a section name counts only where it begins
// the text or stands behind white space or "]", plain text only at the very
// beginning (the select section), and every refusal carries a message.
#include "resreq/strict/strict_sections.h"

#include <cstring>

#include "base/toolkit.h"
#include "resreq/parse_res_req.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// The splitter's buffer, grown as needed and reused by the next call.
struct StrictSplitter {
    char* buf = nullptr;
    size_t size = 0;
    // One writable byte per section, so that an absent section can be handed out as a char* to an
    // empty text. splitStrictSections sets the bytes back to '\0' before it does anything else.
    char empty[SECT_COUNT][1] = {};  // the texts of absent sections
};
StrictSplitter splitter;

bool copyIntoBuffer(const char* text) {
    size_t len = strlen(text);
    // size counts the terminator, so "abc" needs 4 bytes. The buffer only grows; a shorter text
    // overwrites the old one in place, which changes what section pointers from an earlier call
    // show.
    if (splitter.buf == nullptr || splitter.size < len + 1) {
        char* buf = dok::rrAlloc<char>(len + 1);
        // The old buffer is released only after the new one exists, so a failed allocation leaves
        // buf and size matching each other.
        if (buf == nullptr)
            return false;
        free(splitter.buf);
        splitter.buf = buf;
        splitter.size = len + 1;
    }
    memcpy(splitter.buf, text, len + 1);
    return true;
}

// A heap copy of the requirement without one pair of enclosing quotes of
// the same kind; null when memory runs out.
char* withoutEnclosingQuotes(const char* text) {
    size_t len = strlen(text);
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (len >= 2 && (text[0] == '\'' || text[0] == '"') && text[len - 1] == text[0]) {
        text++;
        len -= 2;
    }
    char* copy = dok::rrAlloc<char>(len + 1);
    if (copy != nullptr) {
        memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

}  // namespace

bool isSectionNameAt(const char* start, const char* position, const char* name) {
    // The comparison with start comes first, so position[-1] is not read in front of the text.
    if (position != start && !dok::isBlank(position[-1]) && position[-1] != ']')
        return false;
    const char* p = position + strlen(name);
    while (*p == ' ')
        p++;
    return *p == '[';
}

char* findSectionName(char* text, const char* name) {
    // A refused occurrence does not end the search. For the name "ab" in "xab[ ab[", the match at
    // 1 fails because of the "x" before it, and the one at 5 is returned.
    for (char* p = strstr(text, name); p != nullptr; p = strstr(p + 1, name)) {
        if (isSectionNameAt(text, p, name))
            return p;
    }
    return nullptr;
}

int findNextSection(char* text, char** out, int* len) {
    if (text == nullptr)
        return -1;
    char* start = text;
    while (dok::isBlank(*start))
        start++;
    if (*start == '\0')
        return -1;
    char* earliest = nullptr;
    int section = -1;
    for (int k = 0; k < SECT_COUNT; k++) {
        char* at = findSectionName(start, resreqSectionNames[k]);
        if (at != nullptr && (earliest == nullptr || at < earliest)) {
            earliest = at;
            section = k;
        }
    }
    *out = text;
    if (earliest == nullptr) {
        *len = (int)strlen(text);
        return STRICT_PLAIN_TEXT;
    }
    // Text stands in front of the name: for "cpu>1 ab[x]" with the section name "ab", len is 6,
    // the blank included.
    if (earliest != start) {
        *len = (int)(earliest - text);
        return STRICT_PLAIN_TEXT;
    }
    // strchr cannot return null here, because isSectionNameAt accepted the name only with a "["
    // behind it.
    char* body = strchr(earliest, '[') + 1;
    *out = body;
    // The first "]" ends the body, so brackets do not nest.
    char* close = strchr(body, ']');
    if (close == nullptr)
        return -2;
    *len = (int)(close - body) + 1;
    return section;
}

int trimSection(char** cursor) {
    return trimSpaces(cursor);
}

int splitStrictSections(const char* text, char** sections) {
    // Filling all outputs before the first step that can fail gives the caller readable texts on
    // every return.
    for (int k = 0; k < SECT_COUNT; k++) {
        splitter.empty[k][0] = '\0';
        sections[k] = splitter.empty[k];
    }
    if (!copyIntoBuffer(text))
        return dok::resreqNoMemory();
    bool seen[SECT_COUNT] = {};
    char* cursor = splitter.buf;
    int rc = 0;
    for (;;) {
        char* piece = nullptr;
        int len = 0;
        int found = findNextSection(cursor, &piece, &len);
        if (found == -1)
            break;
        if (found == -2) {
            setResreqSynErrMsg("Error near \"%s\" : ']' may be missing", piece);
            rc = -1;
            break;
        }
        // Text without a section name is accepted only while the cursor is still at the start of
        // the buffer. Cutting the piece at len limits the message to the stray text.
        if (found == STRICT_PLAIN_TEXT && cursor != splitter.buf) {
            piece[len] = '\0';
            setResreqSynErrMsg("Error near \"%s\" : incorrect or missing section name", piece);
            rc = -1;
            break;
        }
        if (found == STRICT_PLAIN_TEXT) {
            sections[SECT_SELECT] = piece;
            seen[SECT_SELECT] = true;
            // A terminator at len means that no section name follows; otherwise piece[len] is the
            // first character of the next name.
            if (piece[len] == '\0')
                break;
            // The blank or "]" in front of the next section name.
            piece[len - 1] = '\0';
            cursor = piece + len;
            continue;
        }
        // Leading plain text has already marked SECT_SELECT as seen, so a named select section
        // behind it is refused as a duplicate.
        if (seen[found]) {
            setResreqSynErrMsg("Error near \"%s\" : duplicate section", resreqSectionNames[found]);
            rc = -1;
            break;
        }
        seen[found] = true;
        sections[found] = piece;
        // Overwrites the closing "]", the last character that len counts; the cursor then goes on
        // right behind it.
        piece[len - 1] = '\0';
        cursor = piece + len;
    }
    if (rc == 0) {
        for (int k = 0; k < SECT_COUNT; k++) {
            if (*sections[k] != '\0')
                trimSection(&sections[k]);
        }
    }
    return rc;
}

int parseSection_new(const char* text, char** sections) {
    RESREQ_DEBUG(LC_SCHED | LC_TRACE, LOG_DEBUG3, "%s: resReq=%s", "parseSection_new", text != nullptr ? text : "");
    if (text == nullptr) {
        for (int k = 0; k < SECT_COUNT; k++) {
            splitter.empty[k][0] = '\0';
            sections[k] = splitter.empty[k];
        }
        setResreqSynErrMsg("%s", "Empty resource requirement string");
        return -1;
    }
    // The unquoted copy may be freed on return, because the splitter copies it again and the
    // sections point into the splitter's own buffer.
    dok::UniqueMalloc<char> copy(withoutEnclosingQuotes(text));
    if (copy == nullptr)
        return dok::resreqNoMemory();
    return splitStrictSections(copy.get(), sections);
}
