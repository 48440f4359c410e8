// Conditional configuration files: the parse into a tree of blocks, the walk
// over the selected blocks (with a stack of its own, so a long chain of
// empty blocks cannot exhaust the call stack), and the joined-line reader.
#include "conf/cond_conf.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "conf/lib_reader_internal.h"

namespace {

// Parses a file with #define, #if, #elif, #else and #endif lines into a tree of blocks, then hands
// out the lines of the selected branches. A Parser makes and links the blocks; the finished tree
// goes into the handle beside the condition names, whose values start at 0. Those values have to
// be set between kx_getconf and the reads, because a condition is looked up when the walk reaches
// its block. The walk keeps its position in the handle and passes through the tree once.
// kx_freeconf comes last, since raw lines point into the tree.
const char fname[] = "kx_getconf";

enum class Directive { None, Define, If, Elif, Else, Endif };

// The directive must be the first word, in either letter case: "#IF" counts as "#if". A "#" with
// another word is None, so an ordinary comment line becomes plain text. The word is taken from a
// copy, which leaves the line whole for the caller.
Directive directiveOf(const char* line) {
    static const std::pair<const char*, Directive> names[] = {
        {"define", Directive::Define}, {"if", Directive::If},       {"elif", Directive::Elif},
        {"else", Directive::Else},     {"endif", Directive::Endif},
    };
    std::string copy = line;
    char* cursor = copy.data();
    char* word = getNextWord_(&cursor);
    if (word == nullptr || word[0] != '#')
        return Directive::None;
    for (const auto& [name, d] : names) {
        if (strcasecmp(word + 1, name) == 0)
            return d;
    }
    return Directive::None;
}

// The text after the cursor: leading white space skipped, cut at its first
// "#", trailing white space removed.
std::string conditionText(const char* cursor) {
    while (*cursor != '\0' && isspace((unsigned char)*cursor))
        cursor++;
    std::string text = cursor;
    // Without a "#" find gives npos and substr keeps the whole text. "night # late" becomes "night
    // " here and "night" after the trim; blanks inside a name stay.
    text = text.substr(0, text.find('#'));
    while (!text.empty() && isspace((unsigned char)text.back()))
        text.pop_back();
    return text;
}

// Frees one block and what it owns, not the blocks it links to.
void freeBlock(confBlock* b) {
    for (int i = 0; b->lines != nullptr && i < b->numLines; i++)
        free(b->lines[i]);
    free(b->lines);
    free(b->cond);
    free(b);
}

// Every block of a tree, found without recursion.
std::vector<confBlock*> blocksOf(confBlock* root) {
    // Each block hangs in one slot, so none is listed twice. Having the full list first lets a
    // caller free blocks without reading links out of freed ones.
    std::vector<confBlock*> all;
    std::vector<confBlock*> todo;
    if (root != nullptr)
        todo.push_back(root);
    while (!todo.empty()) {
        confBlock* b = todo.back();
        todo.pop_back();
        all.push_back(b);
        for (confBlock* child : {b->thenBlock, b->elseBlock, b->next}) {
            if (child != nullptr)
                todo.push_back(child);
        }
    }
    return all;
}

// Takes the new block into the current one's first free slot as the rules
// for its state allow; false when none is free.
bool linkConfBlock(confBlock* current, confBlock* block) {
    if (current == nullptr)
        return true;
    confBlock** slots[3] = {nullptr, nullptr, nullptr};
    // While parsing, mark is 0 in the first branch of a condition block, 1 after #else or #elif
    // and 2 after #endif. For "#if A", x, "#else", y, "#endif", z the block of A takes x as
    // thenBlock, y as elseBlock and z as next. A block of plain lines has no branches, so its
    // follower goes to next.
    if (current->cond == nullptr || current->mark == 2) {
        slots[0] = &current->next;
    } else if (current->mark == 1) {
        slots[0] = &current->elseBlock;
        slots[1] = &current->next;
    } else {
        slots[0] = &current->thenBlock;
        slots[1] = &current->elseBlock;
        slots[2] = &current->next;
    }
    for (confBlock** slot : slots) {
        if (slot != nullptr && *slot == nullptr) {
            *slot = block;
            return true;
        }
    }
    return false;
}

// One parse of one file.
class Parser {
public:
    Parser(const char* path, FILE* fp, condConf* conf) : path_(path), fp_(fp), conf_(conf) {}
    // Only the stacks go here. Blocks stay allocated, so parse must call freeLeftOvers after
    // success and failure alike.
    ~Parser() {
        freeStack(ifStack_);
        freeStack(containers_);
    }

    // The root of the tree, or false after an error (logged).
    bool run(confBlock** root) {
        ifStack_ = initStack();
        containers_ = initStack();
        if (ifStack_ == nullptr || containers_ == nullptr)
            return noMemory();
        while (char* line = getNextLineD_(fp_, &lineNum_, 0)) {
            Directive d = directiveOf(line);
            if (!(d == Directive::None ? plainBlock(line) : directive(d, line)))
                return false;
        }
        // A null line means the end of the file or a lack of memory; kxerrno tells the two apart.
        if (kxerrno == KXE_NO_MEMORY)
            return noMemory();
        // An entry still on the stack is an #if whose #endif never came.
        if (ifStack_->top >= 0) {
            kx_syslog(LOG_ERR, "kx_getconf: %s(%d): %s endif.", path_, lineNum_, "Missing");
            return false;
        }
        *root = root_;
        return true;
    }

    // Frees the blocks the tree does not hold (all of them after a failure).
    void freeLeftOvers(confBlock* root) {
        std::vector<confBlock*> tree = blocksOf(root);
        // A block that found no free slot is outside the tree and is freed here. With a null root
        // the set is empty and all blocks made are freed.
        std::unordered_set<confBlock*> held(tree.begin(), tree.end());
        for (confBlock* b : made_) {
            if (held.count(b) == 0)
                freeBlock(b);
        }
        made_.clear();
    }

private:
    // Returns false so that a caller can log, set kxerrno and fail in one return statement.
    bool noMemory() {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return false;
    }

    confBlock* newBlock() {
        // The zeroed block has null links, no lines and mark 0, the state linkConfBlock expects of
        // a new block. Entered in made_ at once, it needs no clean-up of its own when a later step
        // fails.
        auto* b = static_cast<confBlock*>(calloc(1, sizeof(confBlock)));
        if (b != nullptr)
            made_.push_back(b);
        return b;
    }

    // Takes the block into the tree after the current block.
    void place(confBlock* b) {
        linkConfBlock(current_, b);
        current_ = b;
        if (root_ == nullptr)
            root_ = b;
    }

    // The first line and every line up to the next directive or the end.
    bool plainBlock(char* first) {
        std::vector<std::string> lines{first};
        int firstLine = lineNum_;
        for (;;) {
            // Position and number are taken before each read, because only the line itself shows
            // whether it ends the block. Putting both back lets run read the directive again under
            // its right number.
            long pos = ftell(fp_);
            int before = lineNum_;
            char* line = getNextLineD_(fp_, &lineNum_, 0);
            if (line == nullptr) {
                if (kxerrno == KXE_NO_MEMORY)
                    return noMemory();
                break;
            }
            if (directiveOf(line) != Directive::None) {
                // The directive is read again next.
                fseek(fp_, pos, SEEK_SET);
                lineNum_ = before;
                break;
            }
            lines.emplace_back(line);
        }
        confBlock* b = newBlock();
        if (b == nullptr)
            return noMemory();
        b->firstLine = firstLine;
        b->lines = static_cast<char**>(calloc(lines.size(), sizeof(char*)));
        if (b->lines == nullptr)
            return noMemory();
        // numLines grows only with a finished copy, so it is right for freeBlock even when a copy
        // fails midway.
        for (const std::string& l : lines) {
            b->lines[b->numLines] = putstr_(l.c_str());
            if (b->lines[b->numLines] == nullptr)
                return noMemory();
            b->numLines++;
        }
        place(b);
        return true;
    }

    // The condition of an "#if" or "#elif": a macro stands for its condition.
    bool condition(const char* cursor, const char* what, std::string* cond) {
        *cond = conditionText(cursor);
        if (cond->empty()) {
            kx_syslog(LOG_ERR, "kx_getconf: %s(%d): %s.", path_, lineNum_, what);
            return false;
        }
        // The search runs from the front, so the first definition of a macro wins over a later
        // one.
        for (const auto& [macro, target] : macros_) {
            if (macro == *cond) {
                *cond = target;
                break;
            }
        }
        return true;
    }

    // A new condition block, its name registered among the handle's conditions.
    confBlock* conditionBlock(const std::string& cond) {
        // A name used in several #if lines gets one entry, so one value decides them all.
        bool known = false;
        for (int i = 0; i < conf_->numConds; i++)
            known = known || strcmp(conf_->conds[i], cond.c_str()) == 0;
        if (!known) {
            size_t n = (size_t)conf_->numConds + 1;
            // Each grown array goes into the handle at once, so that the handle holds valid
            // pointers for freeHandle even if the other allocation fails. numConds is raised last,
            // when name and value are both in place.
            auto* conds = static_cast<char**>(myrealloc(conf_->conds, n * sizeof(char*)));
            if (conds != nullptr)
                conf_->conds = conds;
            auto* values = static_cast<int*>(myrealloc(conf_->values, n * sizeof(int)));
            if (values != nullptr)
                conf_->values = values;
            char* name = putstr_(cond.c_str());
            if (conds == nullptr || values == nullptr || name == nullptr) {
                free(name);
                return nullptr;
            }
            conf_->conds[conf_->numConds] = name;
            conf_->values[conf_->numConds++] = 0;
        }
        confBlock* b = newBlock();
        if (b == nullptr || (b->cond = putstr_(cond.c_str())) == nullptr)
            return nullptr;
        return b;
    }

    // ifStack_ holds the blocks of the open #if lines, containers_ the blocks whose branches are
    // being filled; an #elif replaces the top of the latter. Both have the same height between
    // lines, so #endif pops one entry from each, however many #elif lines came before.
    bool directive(Directive d, char* line) {
        std::string copy = line;
        char* cursor = copy.data();
        getNextWord_(&cursor);
        switch (d) {
        case Directive::Define:
            return define(cursor);
        case Directive::If: {
            std::string cond;
            if (!condition(cursor, "Condition name expected after #if.", &cond))
                return false;
            confBlock* b = conditionBlock(cond);
            if (b == nullptr)
                return noMemory();
            place(b);
            if (pushStack(ifStack_, b) < 0 || pushStack(containers_, b) < 0)
                return noMemory();
            return true;
        }
        case Directive::Elif: {
            if (ifStack_->top < 0) {
                kx_syslog(LOG_ERR, "kx_getconf: %s(%d): If-less elif.", path_, lineNum_);
                return false;
            }
            std::string cond;
            if (!condition(cursor, "Condition name expected after #elif.", &cond))
                return false;
            confBlock* b = conditionBlock(cond);
            if (b == nullptr)
                return noMemory();
            // An #elif becomes a condition block in the else slot of the one before it. With "#if
            // A", x, "#elif B", y the block of B is the elseBlock of A, and y the thenBlock of B.
            // B is then on top of containers_, so a following #else belongs to B.
            confBlock* outer = popStack(containers_);
            if (outer == nullptr)
                return false;
            outer->mark = 1;
            linkConfBlock(outer, b);
            current_ = b;
            return pushStack(containers_, b) == 0 || noMemory();
        }
        case Directive::Else:
            if (ifStack_->top < 0) {
                kx_syslog(LOG_ERR, "kx_getconf: %s(%d): If-less else.", path_, lineNum_);
                return false;
            }
            if (containers_->top < 0)
                return false;
            // Goes back from the last block of the finished branch to the condition block itself;
            // mark 1 then directs the next block to its elseBlock.
            current_ = containers_->entries[containers_->top];
            current_->mark = 1;
            return true;
        case Directive::Endif:
            if (ifStack_->top < 0) {
                kx_syslog(LOG_ERR, "kx_getconf: %s(%d): If-less endif.", path_, lineNum_);
                return false;
            }
            // Returns to the block of the #if, past any #elif blocks inside it, so what follows
            // becomes its next and is read whichever branch was taken.
            current_ = popStack(ifStack_);
            current_->mark = 2;
            popStack(containers_);
            return true;
        case Directive::None:
            break;
        }
        return true;
    }

    bool define(char* cursor) {
        char* word = getNextWord_(&cursor);
        if (word == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): %s.", fname, path_, lineNum_,
                      "Both macro and condition name expected after #define");
            return false;
        }
        std::string macro = word;
        std::string cond = conditionText(cursor);
        if (cond.empty()) {
            kx_syslog(LOG_ERR, "kx_getconf: %s(%d): %s", path_, lineNum_,
                      "Both macro and condition name expected after #define.");
            return false;
        }
        // A target that is itself a macro is replaced now, which is why condition needs a single
        // lookup: after "#define X a", "#define Y X" makes Y stand for a. A later definition is
        // not followed: with the two lines swapped, Y stands for X.
        for (const auto& [name, target] : macros_) {
            if (name == cond) {
                cond = target;
                break;
            }
        }
        macros_.emplace_back(macro, cond);
        return true;
    }

    const char* path_;
    FILE* fp_;
    condConf* conf_;
    // Number of the last line read, used in messages and for a block's firstLine.
    int lineNum_ = 0;
    confStack* ifStack_ = nullptr;
    confStack* containers_ = nullptr;
    std::vector<std::pair<std::string, std::string>> macros_;
    // The blocks made so far, linked or not: the record of what to free until the handle takes the
    // tree.
    std::vector<confBlock*> made_;
    confBlock* root_ = nullptr;
    // The block the next one is linked to: the last one placed, or the one an #elif, #else or
    // #endif chose.
    confBlock* current_ = nullptr;
};

// Frees the handle's conditions and the handle; the tree is the caller's.
void freeHandle(condConf* conf) {
    for (int i = 0; i < conf->numConds; i++)
        free(conf->conds[i]);
    free(conf->conds);
    free(conf->values);
    free(conf);
}

condConf* parse(const char* path) {
    auto* conf = static_cast<condConf*>(calloc(1, sizeof(condConf)));
    if (conf == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    // The reader steps back over lines: the file must be a regular one.
    dok::UniqueFile fp = dok::lib::openConfFile(path);
    if (!fp) {
        kx_syslog(LOG_ERR, "%s: %s <%s>.", fname, "Can't open configuration file", path);
        kxerrno = KXE_FILE_OPEN;
        freeHandle(conf);
        return nullptr;
    }
    Parser parser(path, fp.get(), conf);
    confBlock* root = nullptr;
    bool ok = parser.run(&root);
    if (ok) {
        conf->state = static_cast<confState*>(calloc(1, sizeof(confState)));
        if (conf->state != nullptr) {
            // An empty file has a null root; the handle is still valid and its first read gives
            // null.
            conf->state->root = root;
            conf->state->current = root;
            conf->state->fileName = putstr_(path);
            conf->state->walkStack = initStack();
        }
        if (conf->state == nullptr || conf->state->fileName == nullptr || conf->state->walkStack == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
            kxerrno = KXE_NO_MEMORY;
            ok = false;
        }
    }
    if (!ok) {
        // Frees the whole tree too, so root is cleared below before the state and the handle go.
        parser.freeLeftOvers(nullptr);
        if (conf->state != nullptr) {
            conf->state->root = nullptr;
            free(conf->state->fileName);
            freeStack(conf->state->walkStack);
            free(conf->state);
        }
        freeHandle(conf);
        // Any failure of the parse other than a lack of memory is reported as a syntax error.
        if (kxerrno != KXE_NO_MEMORY)
            kxerrno = KXE_QAL_CONF_SYNTAX;
        return nullptr;
    }
    parser.freeLeftOvers(root);
    return conf;
}

// Looked up each time the walk enters a condition block, so a value changed between two reads
// counts for blocks not yet entered. A name not in the list is false.
bool conditionHolds(const condConf* conf, const char* cond) {
    for (int i = 0; i < conf->numConds; i++) {
        if (strcmp(conf->conds[i], cond) == 0)
            return conf->values != nullptr && conf->values[i] != 0;
    }
    return false;
}

// The next raw line of the selected blocks, depth first.
char* nextConfLine(condConf* conf, int* lineNum) {
    // current, lineIndex and walkStack hold the position between calls. For "#if A", x, "#endif",
    // z with A at 0 the walk pushes A, takes its null elseBlock, pops A and goes on with its next,
    // which gives z.
    confState* s = conf->state;
    for (;;) {
        confBlock* b = s->current;
        if (b == nullptr) {
            // The branch is done: leave the condition block it belongs to.
            confBlock* outer = popStack(s->walkStack);
            // At the end current stays null and the stack empty, so further calls give null again.
            if (outer == nullptr)
                return nullptr;
            outer->mark = 0;
            s->current = outer->next;
            s->lineIndex = 0;
            continue;
        }
        if (b->cond == nullptr) {
            if (s->lineIndex < b->numLines) {
                *lineNum = b->firstLine + s->lineIndex;
                return b->lines[s->lineIndex++];
            }
            s->current = b->next;
            s->lineIndex = 0;
            continue;
        }
        // The block is pushed even when the chosen branch is null, since the pop is what leads on
        // to its next.
        b->mark = 3;
        if (pushStack(s->walkStack, b) < 0)
            return nullptr;
        s->current = conditionHolds(conf, b->cond) ? b->thenBlock : b->elseBlock;
        s->lineIndex = 0;
    }
}

// The joined line being built; it lives until the next call.
struct JoinState {
    std::string line;
};
// One buffer for all handles: a joined read of one handle overwrites the line another one gave.
JoinState joined;

// Cleans one raw line into *out; true when it is continued on the next one.
bool cleanLine(const char* raw, std::string* out) {
    out->clear();
    bool continued = false;
    // A "#" ends the scan before a backslash behind it is seen, so "a # b \" is not continued.
    for (const char* p = raw; *p != '\0' && *p != '#'; p++) {
        if (*p == '\\') {
            if (p[1] == '\0') {
                continued = true;
                break;
            }
            if (isspace((unsigned char)p[1])) {
                p++;
                continue;
            }
            out->push_back(*p);
        } else if (isSHIFT_JIS(p)) {
            // Both bytes are taken together, so a second byte equal to a backslash is not read as
            // one.
            out->push_back(p[0]);
            out->push_back(p[1]);
            p++;
        } else {
            out->push_back(isspace((unsigned char)*p) ? ' ' : *p);
        }
    }
    // A continued line keeps its trailing blanks, which part its last word from the next line: "a
    // \" and "b" give "a b", but "a\" and "b" give "ab".
    if (!continued) {
        while (!out->empty() && out->back() == ' ')
            out->pop_back();
    }
    return continued;
}

char* joinedLine(condConf* conf, int* lineNum) {
    joined.line.clear();
    std::string cleaned;
    while (char* raw = nextConfLine(conf, lineNum)) {
        bool continued = cleanLine(raw, &cleaned);
        // Empty lines are skipped only while nothing is collected; after a continued line, an
        // empty one ends the join.
        if (joined.line.empty() && cleaned.empty())
            continue;
        joined.line += cleaned;
        if (!continued)
            return joined.line.data();
    }
    return nullptr;
}

}  // namespace

// A null path gives the same kxerrno as a file that cannot be opened. The handle returned is the
// caller's to pass to kx_freeconf.
condConf* kx_getconf(const char* path) {
    if (path == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s.", fname, "Null filename");
        kxerrno = KXE_FILE_OPEN;
        return nullptr;
    }
    return dok::failOnNoMemory<condConf*>(nullptr, [&] { return parse(path); });
}

// With join set the line comes back cleaned, in the shared buffer. Without it the raw line keeps
// its comments and backslashes, and only lines of no characters are skipped; one made of blanks is
// returned.
char* getNextLineC_conf(condConf* conf, int* lineNum, int join) {
    if (conf == nullptr || conf->state == nullptr)
        return nullptr;
    int ownNumber = 0;
    // The walk stores a number with each line it gives, so a caller that wants none gets a local
    // to write to.
    int* number = lineNum != nullptr ? lineNum : &ownNumber;
    if (join)
        return dok::failOnNoMemory<char*>(nullptr, [&] { return joinedLine(conf, number); });
    while (char* raw = nextConfLine(conf, number)) {
        if (*raw != '\0')
            return raw;
    }
    return nullptr;
}

char* getNextLine_conf(condConf* conf, int join) {
    return getNextLineC_conf(conf, nullptr, join);
}

// Raw lines handed out earlier end here with their blocks; a joined line lives in its own buffer.
// A null handle is ignored.
void kx_freeconf(condConf* conf) {
    if (conf == nullptr)
        return;
    if (conf->state != nullptr) {
        // The walk needs memory; when there is none the blocks are left.
        dok::failOnNoMemory(0, [&] {
            for (confBlock* b : blocksOf(conf->state->root))
                freeBlock(b);
            return 0;
        });
        free(conf->state->fileName);
        freeStack(conf->state->walkStack);
        free(conf->state);
    }
    freeHandle(conf);
}

confStack* initStack(void) {
    auto* s = static_cast<confStack*>(calloc(1, sizeof(confStack)));
    if (s == nullptr)
        return nullptr;
    s->entries = static_cast<confBlock**>(calloc(5, sizeof(confBlock*)));
    if (s->entries == nullptr) {
        free(s);
        return nullptr;
    }
    // top is the index of the last entry, so -1 means empty.
    s->top = -1;
    s->capacity = 5;
    return s;
}

int pushStack(confStack* stack, confBlock* block) {
    if (stack == nullptr || block == nullptr)
        return -1;
    // With capacity 5 the sixth push finds top at 4 and doubles the room to 10. The new array is
    // stored only once the growth has succeeded, so after a failure the stack still holds its old
    // entries.
    if (stack->top + 1 >= stack->capacity) {
        int room = stack->capacity * 2;
        auto* grown = static_cast<confBlock**>(myrealloc(stack->entries, sizeof(confBlock*) * (size_t)room));
        if (grown == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "pushStack", "malloc");
            return -1;
        }
        stack->entries = grown;
        stack->capacity = room;
    }
    stack->entries[++stack->top] = block;
    return 0;
}

// Null for an empty stack, which nextConfLine takes as the end of the walk.
confBlock* popStack(confStack* stack) {
    if (stack == nullptr || stack->top < 0)
        return nullptr;
    return stack->entries[stack->top--];
}

// The blocks on the stack are not its own and stay allocated.
void freeStack(confStack* stack) {
    if (stack == nullptr)
        return;
    free(stack->entries);
    free(stack);
}
