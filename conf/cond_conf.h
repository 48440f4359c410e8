// Conditional configuration files: lines grouped by "#define", "#if",
// "#elif", "#else" and "#endif" directives, parsed once into a tree of
// blocks; the caller sets which conditions hold and reads the selected lines.
#pragma once

struct confBlock;

// A stack of blocks; doubles its capacity when full.
struct confStack {
    int top;               // index of the top entry, -1 when empty
    int capacity;          // 5 at first
    confBlock** entries;
};

// One block: plain lines (cond null) or a condition with its two branches.
struct confBlock {
    confBlock* thenBlock;  // first block read when the condition holds
    confBlock* elseBlock;  // first block read otherwise
    confBlock* next;       // the block after this one at the same level
    char* cond;            // the condition's name; null for plain lines
    int firstLine;         // physical line number of the first line
    int numLines;
    char** lines;          // the lines as the line reader returned them
    char mark;             // parsing: 0 open, 1 in its else part, 2 closed; reading: 3 entered
};

// Where the reading stands.
struct confState {
    confBlock* root;
    char* fileName;
    confBlock* current;
    int lineIndex;         // next line of current
    confStack* walkStack;  // the condition blocks being read through
};

// What kx_getconf hands out. The caller sets a non-zero value for every
// condition that holds before reading; a name not in conds counts as false.
struct condConf {
    confState* state;
    int numConds;
    char** conds;          // condition names, in the order first used
    int* values;           // parallel to conds, 0 after parsing
};

// Parses the file. Null with kxerrno KXE_FILE_OPEN for a null path or a file
// that cannot be opened, KXE_NO_MEMORY when memory ran out, or after a
// syntax error (logged); nothing partial is handed out.
condConf* kx_getconf(const char* path);
// The next selected line; null at the end (also for a null handle). Without
// join, the next line that is not empty, with *lineNum its physical number;
// with join, the next logical line: "#" cuts a comment (quotes do not protect
// it), a backslash at the end joins the next line, a backslash before white
// space drops both, white space becomes blanks. The line lives until the
// next call.
char* getNextLineC_conf(condConf* conf, int* lineNum, int join);
char* getNextLine_conf(condConf* conf, int join);
// Frees the handle and everything it holds; nothing for null.
void kx_freeconf(condConf* conf);

// A new empty stack, or null.
confStack* initStack(void);
// 0, or -1 for a null argument or when the stack cannot grow.
int pushStack(confStack* stack, confBlock* block);
// The top entry, removed; null for a null or empty stack.
confBlock* popStack(confStack* stack);
void freeStack(confStack* stack);
