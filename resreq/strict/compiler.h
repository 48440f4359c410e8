// The strict select compiler: typed expression nodes with registers, their
// sharing and folding, compiled programs and the compaction of the node table.
#pragma once

struct flatProg;
struct interp;
struct lexer;
struct parserNode;

// A value callback: the interpreter hands it the call's vector (position 0 the
// first element of the call's argument list, position 1 the call node that
// receives the result, then the other arguments); 0, or -1 on failure.
typedef int (*valueFunc)(struct interp* in, int count, struct parserNode** vector);

// What a node carries in its value field. A constant: numeric num, boolean
// ival (0 or 1), string/reserved/vars text (the node's own copy), vars also
// ival (the symbol's number, -1 for an unknown name), function text (the
// symbol's function name, borrowed) and func. An argument list: ival, the
// number of arguments it holds. Any other node of numeric, boolean or string
// type: ival, its register number.
struct parserValue {
    float num;
    int ival;
    char* text;
    valueFunc func;
};

// One node of the expression graph.
struct parserNode {
    int op;                 // operator code (OP_*)
    unsigned char flags;    // NODE_MARK, NODE_VOLATILE
    unsigned short height;  // levels of nodes at and below this one
    parserNode* next;       // next node of the same chain of the node table
    int type;               // value type (TP_*)
    parserValue value;
    int id;                 // creation number, from 1
    parserNode* left;
    parserNode* right;
};

// A compiled select: a boolean root node.
struct selectProg {
    parserNode* root;
    struct parser* parser;  // the compiler that owns the nodes
    selectProg* next;
    // Its flat form (made on first evaluation; null when the select needs the
    // interpreter) and the symbol generation it was made from (0: not yet).
    flatProg* flat;
    unsigned flatGeneration;
};

// A name's symbol as the compiler reads it (the table is the symbols module's).
struct parserSymbol {
    unsigned int kind;      // the value type the name yields
    const char* funcName;   // the name under which the callback is known
    valueFunc func;         // null for the reserved words and unknown names
    unsigned int number;    // place in the symbol array; -1 for unknown names
    int value;              // index or code the callback reads
};

// The error of a compilation or an evaluation. text is owned (a name); param
// holds the integer parameters of the kind and code.
struct errInfo {
    unsigned int kind;
    unsigned int code;
    char* text;
    int param[4];
};

#define PARSER_CHAINS 5107

// The compiler record: it owns every node it built, the lexer of the text
// being compiled and the list of programs.
struct parser {
    struct lexer* lexer;
    parserNode* chains[PARSER_CHAINS];
    selectProg* programs;                       // newest first
    parserSymbol* (*lookup)(const char* name);  // never returns null
    int token;                                  // the current token
    int nextBoolReg;
    int nextNumReg;
    int nextStrReg;
    int optLevel;
    errInfo err;
    int nextId;
    int killedProgs;  // programs killed since the last compaction
    int liveProgs;
};

// A new compiler: no lexer, no nodes, no programs, register numbers from 1,
// level 0; null when memory is exhausted. The caller sets lookup.
parser* makeParser(void);
// Frees the programs, every node, the lexer and the record; null is ignored.
void killParser(parser* p);
// Stores the optimisation level and returns the previous one; -1 for no parser.
int setOptLevel(parser* p, int level);
errInfo* getErrInfo(parser* p);
// Releases the recorded text and sets kind and code to 0; null is ignored.
void clearError(errInfo* err);

// A new program of root at the head of the list; null (with a kind 1 error
// when memory is exhausted) otherwise.
selectProg* saveTree(parser* p, parserNode* root);
// Unlinks and frees the program record (not its nodes) when it is in the
// parser's list; 0, or -1 when it is not there (a program killed already is
// never read).
int killProg(parser* p, selectProg* prog);
// Frees every node no live program reaches and renumbers the registers of the
// rest in chain order; 0.
int compressParserRegs(parser* p);

// Names of operators and value types; "" outside their ranges.
const char* getOPName(int code);
const char* getTPName(int code);

// Node building, used by the select parser. Each returns the node, or null
// after recording an error in the parser.
parserNode* makeConstNode(parser* p, int type, const parserValue* value);
parserNode* makeOpNode(parser* p, int type, int op, parserNode* left, parserNode* right);
parserNode* castToBool(parser* p, parserNode* node);
// From level 1, folds constant operators of the tree in place; returns root.
parserNode* foldConstants(parser* p, parserNode* root);

namespace dok {

// Value types.
enum {
    TP_UNKNOWN = 0,
    TP_NUMERIC = 1,
    TP_BOOLEAN = 2,
    TP_STRING = 3,
    TP_FUNCTION = 4,
    TP_RESERVED = 5,
    TP_ARGS = 6,
    TP_VARS = 7,
};

// Operators.
enum {
    OP_NONE = 0,
    OP_CONST = 1,
    OP_XOR = 2,
    OP_ADD = 3,
    OP_SUB = 4,
    OP_MUL = 5,
    OP_DIV = 6,
    OP_NEG = 7,
    OP_NOT = 8,
    OP_EQ = 9,
    OP_NE = 10,
    OP_LE = 11,
    OP_LT = 12,
    OP_GE = 13,
    OP_GT = 14,
    OP_AND = 15,
    OP_OR = 16,
    OP_CALL = 17,
    OP_VAL = 18,
    OP_ARGS = 19,
    OP_CAST = 20,
};

// Node flags.
enum { NODE_MARK = 1, NODE_VOLATILE = 4 };

// Error kinds and codes.
enum {
    EK_NONE = 0,
    EK_SYSTEM = 1,   // code: the system error number
    EK_LEXER = 2,
    EK_SYNTAX = 3,
    EK_TYPE = 4,
    EK_RUNTIME = 5,
};
enum {
    EC_UNKNOWN_NAME = 1,     // text: the name
    EC_BAD_CHAR = 2,
    EC_LEADING_ZERO = 3,
    EC_NO_CLOSING_QUOTE = 4,
    EC_OTHER_QUOTE = 5,
    EC_BAD_STRING_CHAR = 6,
    EC_NO_CAST = 7,          // param: from type, to type
    EC_UNEXPECTED = 8,       // param: token found, token expected
    EC_OPERAND_TYPES = 9,    // param: operator, result, left, right type
    EC_NO_STRCMP = 10,
    EC_NO_XOR = 12,
    EC_XOR_KIND = 13,
    EC_DEFINED_ARGS = 14,    // param: 1, argument count; text: the name
    EC_REGISTERS = 15,
    EC_OVERFLOW = 16,
    EC_NAN = 17,
    EC_NO_VALUE = 18,
    EC_NOT_RESOURCE = 19,    // text: the name
};

// Register spaces, the sizes of the interpreter's register files.
constexpr int BOOL_REG_LIMIT = 1 << 29;
constexpr int NUM_REG_LIMIT = 1 << 24;
constexpr int STR_REG_LIMIT = 1 << 24;

// The tallest expression accepted and the deepest nesting of parentheses and
// argument lists: parsing, evaluation, folding and marking recurse, so outside
// texts may not choose the depth. Far beyond any real select.
constexpr int MAX_NODE_HEIGHT = 2000;
constexpr int MAX_NESTING = 256;

// The names of the lowering functions.
constexpr const char STR_CMP_SYMBOL[] = "###_f_str_cmp_###";
constexpr const char XOR_SYMBOL[] = "###_f_xor_op_###";

// Error recording: replaces what err held.
void setError(errInfo* err, unsigned kind, unsigned code, int p0 = 0, int p1 = 0, int p2 = 0,
              int p3 = 0);
// The same with an owned copy of text (a kind 1 error when it cannot be copied).
void setErrorText(errInfo* err, unsigned kind, unsigned code, const char* text, int p0 = 0,
                  int p1 = 0);
// Kind 1 with the current errno.
void setSystemError(errInfo* err);

// The symbol of every name the symbol table does not hold: string kind,
// function name "undef", no callback, number and value -1.
parserSymbol* unknownSymbol();

// Constant builders over makeConstNode.
parserNode* makeNumConst(parser* p, float num);
parserNode* makeBoolConst(parser* p, int value);
// A string, reserved or vars constant (number is the vars symbol's number).
parserNode* makeTextConst(parser* p, int type, const char* text, int number = 0);
// The function constant of a symbol: its function name and callback.
parserNode* makeFuncConst(parser* p, const parserSymbol* sym);

// A call of string type to the unknown-name function (a function constant
// without a callback).
bool isUnknownCall(const parserNode* node);
// The first element of an argument list (the list itself when it is none).
parserNode* firstListElement(parserNode* list);
// The number of elements of an argument list (1 for a single node, 0 for
// none).
int listCount(const parserNode* list);
// The elements of an argument list in order, nested lists opened left before
// right, into out; the number written (at most room).
int flattenList(parserNode* list, parserNode** out, int room);
// Frees one node and what it owns.
void freeNode(parserNode* node);

}  // namespace dok
