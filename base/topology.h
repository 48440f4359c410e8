// xtree: the attributed tree that holds a host's hardware topology (host, NUMA
// nodes, sockets, caches, cores, processing units), with typed attributes per
// node, and the operations on it: copy, filter, trim, count, search, compare, print.
//
// Ownership: a node owns its attributes (string values included) and its whole
// subtree; xtree_destroy frees a root and everything below it. Copies are
// independent trees. Nothing here locks or logs.
#pragma once

#include <cstdarg>
#include <cstdint>

// ---- Typed values ----------------------------------------------------------

enum {
    XDATA_NONE = 0,
    XDATA_INT = 1,       // 32-bit signed
    XDATA_UINT = 2,      // 32-bit unsigned
    XDATA_FLOAT = 3,     // 32-bit float
    XDATA_LONG64 = 4,    // 64-bit signed
    XDATA_STRING = 5,    // heap text owned by the value
};

struct xdata {
    int type;            // XDATA_*
    union {
        int32_t i;
        uint32_t u;
        float f;
        int64_t l;
        char* s;
    } v;
};

// Node attribute keys (others may be stored; they are named "UNKNOWN").
enum {
    XATTR_NAME = 1,
    XATTR_FLAGS = 2,
    XATTR_CACHE_SIZE = 3,        // int, Cache nodes
    XATTR_NODE_MEMORY = 4,       // float, Host and NUMA nodes, in the memory unit
    XATTR_NODE_USED_MEMORY = 5,  // float, NUMA nodes
    XATTR_CACHE_LEVEL = 6,       // int, Cache nodes ("L")
    XATTR_BIND_ENABLE = 7,       // int, Host node
    XATTR_NODE_INUSE = 8,        // int, processing units: 1 when in use
};

struct xattr {
    int key;
    xdata data;
};

// Node types. The numbers grow with depth below a Host; the searches rely on it.
enum {
    XTREE_CLUSTER = 1,
    XTREE_HOST = 2,
    XTREE_NUMA = 3,
    XTREE_SOCKET = 4,
    XTREE_CACHE = 5,
    XTREE_CORE = 6,
    XTREE_PU = 7,
    XTREE_GROUP = 8,
};

// ---- Growable array of fixed-size items ------------------------------------

typedef int (*xarray_init_t)(void* item);
typedef void (*xarray_fini_t)(void* item);

struct xarray {
    int count;               // items in use
    int capacity;            // items allocated
    int increment;           // items added at each growth
    int itemSize;            // bytes per item
    void* items;             // null while capacity is 0
    xarray_init_t initFunc;  // run on each new slot; a negative result refuses it
    xarray_fini_t finiFunc;  // run on each item when the array is finished
};

// Results of the array and node operations: 0, or a negative error number
// (-12 when memory is exhausted, -22 for a bad argument).

// Empty array with no storage.
void xarray_init(xarray* array, int increment, int itemSize, xarray_init_t initFunc,
                 xarray_fini_t finiFunc);
// Grows when full, runs the init function on the next slot (zeroed first),
// counts it and stores its address in *item. A negative init result leaves the
// slot uncounted and is returned.
int xarray_new_obj(xarray* array, void** item);
// Grows when full and copies itemSize bytes from source into the next slot; the
// init function is not run.
int xarray_add_obj(xarray* array, const void* source);
// Runs the fini function on every item, frees the storage, count and capacity
// 0. A null array is accepted.
void xarray_fini(xarray* array);

// ---- Values and attributes -------------------------------------------------

// Type 0, nothing held. Always 0.
int xattr_init(xattr* attr);
// Frees a string value and leaves the attribute with type 0.
void xattr_fini(xattr* attr);
// Stores type and the value taken from args: int for types 1 and 2, a double
// stored as float for 3, an int64_t for 4, a heap copy of a char* for 5 (a null
// text copies as ""); for any other type only the type. The value must be
// initialised: an earlier string it held is released. 0, or -12 when the copy
// cannot be made (the value is then unchanged).
int xdata_va_assign(xdata* value, int type, va_list args);

// ---- Nodes -----------------------------------------------------------------

struct xtree {
    int type;            // XTREE_*; 0 after initialisation
    int index;           // the operating system's number (a PU's is its CPU number)
    xarray attrs;        // of xattr, grows by 5
    xarray children;     // of xtree*, grows by 5; each slot owns its node
};

// Options of xtree_print.
struct xtree_print_opt {
    int flags;           // 1: host name on the Host line; 4: used memory, indices, in-use marks
    int indent;          // blanks before every line, added to four per level
    int unit;            // memory unit number (1 K ... 7 Z); 0 or -1 for none (megabytes)
    const char* hostName;  // may be null
};

#define XTREE_PRINT_HOSTNAME 1
#define XTREE_PRINT_DETAIL 4

// CPU count that inCpuList reads as "every processor".
#define XTREE_ALL_CPUS 2147483647

void xtree_init(xtree* node);
// Frees the subtree and the attributes; the node itself stays, empty.
void xtree_fini(xtree* node);
// xtree_fini and free; null accepted.
void xtree_destroy(xtree* node);

// First attribute with the key, or null.
xattr* xtree_get_attr(xtree* node, int key);
// Creates the attribute when the node has none with the key, then assigns the
// value (variable argument as xdata_va_assign), replacing an earlier one.
int xtree_new_attr(xtree* node, int key, int type, ...);
xattr* xtree_nth_attr(xtree* node, int position);
xtree* xtree_nth_child(xtree* node, int position);
// Appends a new, initialised child and stores it in *child.
int xtree_new_child(xtree* node, xtree** child);
// Appends an existing heap node (from malloc, initialised) as the last child;
// the parent then owns it.
int xtree_add_child(xtree* node, xtree* child);

const char* xtree_objType2Name(int type);
const char* xtree_attrKey2Name(int key);

// Calls visit on the node, then traverses each child in order. -1 for a null
// node, else 0.
int xtree_traverse(xtree* node, void (*visit)(xtree* node));
// Number of nodes of the type below the node: a child of the type counts 1
// and is not searched further; others add their own subtree's count.
int xtree_getNodeAmt(xtree* node, int type);
// The node of the type whose position among its siblings is position, found
// by walking the children in order and descending into smaller types only.
xtree* xtree_getSpecificNode(xtree* node, int position, int type);
// Float value of the first "Node Memory" attribute; 0 when none or not a float.
float xnode_get_mem(xtree* node);
// 0 when the trees agree (type, index, children; Host and NUMA memories within
// a relative 0.00001 of the second tree's), 1 when they differ.
int xtree_compare(xtree* a, xtree* b);

// New trees (free with xtree_destroy); null for a null tree or when the new
// root cannot be allocated. A failure further down returns what was built.
xtree* xtree_duplicate(xtree* tree);
// Keeps only NUMA, Socket, core and PU nodes below the root; children of
// dropped nodes attach to the nearest kept ancestor.
xtree* xtree_filter(xtree* tree);
// Keeps only the PUs in cpuList (cpuCount entries) and the nodes above them.
xtree* xtree_trim(xtree* tree, const unsigned short* cpuList, int cpuCount);
// 1 when cpuCount is XTREE_ALL_CPUS or the list holds cpu, else 0.
int inCpuList(int cpu, const unsigned short* cpuList, int cpuCount);

// Writes the tree to standard output, one line per Host, NUMA, Socket and core,
// processing units listed on their parent's line. Nothing for a null tree.
void xtree_print(xtree* tree, int depth, const xtree_print_opt* options);
