// The topology tree: growable arrays, typed attribute values, node operations,
// the three tree copies, counting, search, comparison and the printed form.
#include "base/topology.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/mem_units.h"
#include "base/str_util.h"

// ---- Arrays ----------------------------------------------------------------

namespace {

// Builds and walks a tree whose nodes each hold two growable arrays, one of attribute records and
// one of pointers to heap-allocated child nodes. The arrays run init and fini callbacks, so making
// a child slot also allocates its node, and finishing a children array destroys the subtrees below
// it. The copies are built through the same calls: one is complete, one leaves out levels by type,
// and one leaves out processing units outside a CPU list. Counting, searching, comparing and
// printing recurse over the children in array order. A node has to pass through xtree_init before
// any of this touches it.
const int XTREE_INCREMENT = 5;

// Makes room for one more item. 0 or a negative error.
int xarray_reserve(xarray* array) {
    if (array == nullptr || array->itemSize <= 0)
        return -EINVAL;
    if (array->count < array->capacity)
        return 0;
    // The limit is tested by subtraction so that the test itself cannot overflow an int. An
    // increment of 0 or less would never make room.
    if (array->increment <= 0 || array->capacity > INT_MAX - array->increment)
        return -EINVAL;
    int newCap = array->capacity + array->increment;
    size_t oldBytes = (size_t)array->capacity * (size_t)array->itemSize;
    size_t newBytes = (size_t)newCap * (size_t)array->itemSize;
    // The array keeps its old pointer until realloc has succeeded, so after a failure the existing
    // items are still valid and owned. After a success the block may have moved, and slot
    // addresses taken earlier must not be used.
    void* p = realloc(array->items, newBytes);
    if (p == nullptr)
        return -ENOMEM;
    // realloc leaves the added tail undefined. Growing from 5 to 10 slots of 8 bytes clears bytes
    // 40 to 79.
    memset(static_cast<char*>(p) + oldBytes, 0, newBytes - oldBytes);
    array->items = p;
    array->capacity = newCap;
    return 0;
}

void* xarray_slot(const xarray* array, int position) {
    return static_cast<char*>(array->items) + (size_t)position * (size_t)array->itemSize;
}

// Finishes and uncounts the last item.
void xarray_drop_last(xarray* array) {
    if (array->count <= 0)
        return;
    // The count falls first because its new value is the index of the item being removed. The
    // capacity stays, so the slot is reused by the next addition.
    array->count--;
    void* item = xarray_slot(array, array->count);
    if (array->finiFunc != nullptr)
        array->finiFunc(item);
    memset(item, 0, (size_t)array->itemSize);
}

}  // namespace

// Allocates nothing. With count and capacity both 0, the first addition reaches realloc with a
// null pointer, which then acts as malloc.
void xarray_init(xarray* array, int increment, int itemSize, xarray_init_t initFunc,
                 xarray_fini_t finiFunc) {
    array->count = 0;
    array->capacity = 0;
    array->increment = increment;
    array->itemSize = itemSize;
    array->items = nullptr;
    array->initFunc = initFunc;
    array->finiFunc = finiFunc;
}

int xarray_new_obj(xarray* array, void** item) {
    int rc = xarray_reserve(array);
    if (rc != 0)
        return rc;
    void* slot = xarray_slot(array, array->count);
    // Init functions may count on zeroed bytes: attrInit sets just the data type, so a new
    // attribute's key is 0 because of this line.
    memset(slot, 0, (size_t)array->itemSize);
    if (array->initFunc != nullptr) {
        rc = array->initFunc(slot);
        // The count has not been raised yet, so a slot whose init failed is not part of the array
        // and finiFunc will not run on it.
        if (rc < 0)
            return rc;
    }
    array->count++;
    if (item != nullptr)
        *item = slot;
    return 0;
}

// Copies the raw bytes of source without running initFunc. finiFunc still runs on the item later,
// so whatever the bytes point to becomes the array's to release.
int xarray_add_obj(xarray* array, const void* source) {
    if (source == nullptr)
        return -EINVAL;
    int rc = xarray_reserve(array);
    if (rc != 0)
        return rc;
    memcpy(xarray_slot(array, array->count), source, (size_t)array->itemSize);
    array->count++;
    return 0;
}

// The increment, item size and callbacks survive, so the array can be filled again afterwards. A
// second call finds no items and frees null, which does nothing.
void xarray_fini(xarray* array) {
    if (array == nullptr)
        return;
    if (array->finiFunc != nullptr && array->items != nullptr) {
        for (int i = 0; i < array->count; i++)
            array->finiFunc(xarray_slot(array, i));
    }
    free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

// ---- Values and attributes -------------------------------------------------

int xattr_init(xattr* attr) {
    // The type alone decides whether there is a string to free, so it must be set before
    // xattr_fini or xdata_va_assign sees the attribute.
    attr->data.type = XDATA_NONE;
    return 0;
}

void xattr_fini(xattr* attr) {
    if (attr == nullptr)
        return;
    if (attr->data.type == XDATA_STRING)
        free(attr->data.v.s);
    attr->data.v.l = 0;
    attr->data.type = XDATA_NONE;
}

int xdata_va_assign(xdata* value, int type, va_list args) {
    char* copy = nullptr;
    // The new string is made before the old one is freed. A failure therefore leaves value as it
    // was, and the argument may even be the string that value holds now.
    if (type == XDATA_STRING) {
        copy = putstr_(va_arg(args, const char*));
        if (copy == nullptr)
            return -ENOMEM;
    }
    if (value->type == XDATA_STRING)
        free(value->v.s);
    value->v.l = 0;
    value->type = type;
    switch (type) {
    case XDATA_INT:
        value->v.i = va_arg(args, int);
        break;
    case XDATA_UINT:
        value->v.u = (uint32_t)va_arg(args, int);
        break;
    case XDATA_FLOAT:
        // A float passed through variadic arguments arrives as a double, so it has to be read as
        // one.
        value->v.f = (float)va_arg(args, double);
        break;
    case XDATA_LONG64:
        value->v.l = va_arg(args, int64_t);
        break;
    case XDATA_STRING:
        value->v.s = copy;
        break;
    // Any other type is still recorded, with the value left at 0.
    default:
        break;
    }
    return 0;
}

// ---- Nodes -----------------------------------------------------------------

namespace {

int attrInit(void* item) {
    return xattr_init(static_cast<xattr*>(item));
}

void attrFini(void* item) {
    xattr_fini(static_cast<xattr*>(item));
}

// A child slot holds a pointer to a heap node of its own.
int childInit(void* item) {
    auto* node = static_cast<xtree*>(malloc(sizeof(xtree)));
    if (node == nullptr)
        return -ENOMEM;
    xtree_init(node);
    *static_cast<xtree**>(item) = node;
    return 0;
}

// Destroys the node together with everything below it; a null slot is harmless because
// xtree_destroy ignores null.
void childFini(void* item) {
    xtree** slot = static_cast<xtree**>(item);
    xtree_destroy(*slot);
    *slot = nullptr;
}

xtree* newNode() {
    auto* node = static_cast<xtree*>(malloc(sizeof(xtree)));
    if (node != nullptr)
        xtree_init(node);
    return node;
}

}  // namespace

// Attribute slots hold whole records, while child slots hold pointers. When the children array
// grows, just the pointers move, so a node address handed out earlier stays valid; an attribute
// address does not survive growth of its array.
void xtree_init(xtree* node) {
    node->type = 0;
    node->index = 0;
    xarray_init(&node->attrs, XTREE_INCREMENT, (int)sizeof(xattr), attrInit, attrFini);
    xarray_init(&node->children, XTREE_INCREMENT, (int)sizeof(xtree*), childInit, childFini);
}

void xtree_fini(xtree* node) {
    if (node == nullptr)
        return;
    xarray_fini(&node->children);
    xarray_fini(&node->attrs);
}

// Meant for nodes from malloc, as the tree's own are. A node in other storage is emptied with
// xtree_fini, which leaves the node's own memory alone.
void xtree_destroy(xtree* node) {
    if (node == nullptr)
        return;
    xtree_fini(node);
    free(node);
}

// A linear search that returns the first match. The result points into the attribute array, so
// adding another attribute may invalidate it.
xattr* xtree_get_attr(xtree* node, int key) {
    if (node == nullptr)
        return nullptr;
    for (int i = 0; i < node->attrs.count; i++) {
        auto* a = static_cast<xattr*>(xarray_slot(&node->attrs, i));
        if (a->key == key)
            return a;
    }
    return nullptr;
}

// Sets the attribute if the key is present and appends it otherwise, which keeps keys unique. The
// variadic argument must have the type that xdata_va_assign reads: for XDATA_LONG64 that is an
// int64_t, so a plain int literal needs a cast.
int xtree_new_attr(xtree* node, int key, int type, ...) {
    if (node == nullptr)
        return -EINVAL;
    xattr* attr = xtree_get_attr(node, key);
    bool created = false;
    if (attr == nullptr) {
        void* slot = nullptr;
        int rc = xarray_new_obj(&node->attrs, &slot);
        if (rc != 0)
            return rc;
        attr = static_cast<xattr*>(slot);
        attr->key = key;
        created = true;
    }
    va_list args;
    va_start(args, type);
    int rc = xdata_va_assign(&attr->data, type, args);
    va_end(args);
    // Takes back just a slot made by this call. An attribute that existed before keeps its old
    // value, since xdata_va_assign fails before it changes anything.
    if (rc != 0 && created)
        xarray_drop_last(&node->attrs);
    return rc;
}

xattr* xtree_nth_attr(xtree* node, int position) {
    if (node == nullptr || position < 0 || position >= node->attrs.count)
        return nullptr;
    return static_cast<xattr*>(xarray_slot(&node->attrs, position));
}

xtree* xtree_nth_child(xtree* node, int position) {
    if (node == nullptr || position < 0 || position >= node->children.count)
        return nullptr;
    return *static_cast<xtree**>(xarray_slot(&node->children, position));
}

// The array's init callback allocates the node, so the slot already points to an empty,
// initialised child. On an error *child is not written.
int xtree_new_child(xtree* node, xtree** child) {
    if (node == nullptr)
        return -EINVAL;
    void* slot = nullptr;
    int rc = xarray_new_obj(&node->children, &slot);
    if (rc != 0)
        return rc;
    if (child != nullptr)
        *child = *static_cast<xtree**>(slot);
    return 0;
}

// Passes the address of the parameter because the array stores the pointer itself. The parent then
// owns the child and will release it with free, so the child must come from malloc and must not
// belong to a second parent.
int xtree_add_child(xtree* node, xtree* child) {
    if (node == nullptr || child == nullptr)
        return -EINVAL;
    return xarray_add_obj(&node->children, &child);
}

const char* xtree_objType2Name(int type) {
    static const char* const names[] = {"Cluster", "Host", "NUMA", "Socket",
                                        "Cache", "core", "PU", "Group"};
    // Types count from 1: type 1 reads names[0], "Cluster", and type 8 reads names[7], "Group".
    return type >= 1 && type <= 8 ? names[type - 1] : "UNKNOWN";
}

const char* xtree_attrKey2Name(int key) {
    static const char* const names[] = {"Name", "Flags", "Cache Size", "Node Memory",
                                        "Node Used Memory", "L", "Bind Enable", "Node in-use"};
    return key >= 1 && key <= 8 ? names[key - 1] : "UNKNOWN";
}

// Visits a parent before its children. visit may add children to the node, since the count is read
// afterwards, but it must not free the node, which is still used once visit returns.
int xtree_traverse(xtree* node, void (*visit)(xtree* node)) {
    if (node == nullptr)
        return -1;
    if (visit != nullptr)
        visit(node);
    for (int i = 0; i < node->children.count; i++)
        xtree_traverse(xtree_nth_child(node, i), visit);
    return 0;
}

int xtree_getNodeAmt(xtree* node, int type) {
    if (node == nullptr)
        return 0;
    int amount = 0;
    for (int i = 0; i < node->children.count; i++) {
        xtree* c = xtree_nth_child(node, i);
        if (c == nullptr)
            continue;
        // A matching child counts as 1 and is not searched further, so a node of the same type
        // nested inside it adds nothing. The starting node itself is not counted.
        amount += c->type == type ? 1 : xtree_getNodeAmt(c, type);
    }
    return amount;
}

// position is a child's place among its siblings, not a running number over the tree. With two
// sockets of four cores each, position 1 returns the second core of the first socket, and position
// 5 finds none.
xtree* xtree_getSpecificNode(xtree* node, int position, int type) {
    if (node == nullptr)
        return nullptr;
    for (int i = 0; i < node->children.count; i++) {
        xtree* c = xtree_nth_child(node, i);
        if (c == nullptr)
            continue;
        if (c->type == type) {
            if (i == position)
                return c;
        } else if (c->type > type) {
            // A larger type number is taken to mean a deeper level, so a child already past the
            // wanted type ends the search of this node, later siblings included.
            return nullptr;
        } else {
            xtree* found = xtree_getSpecificNode(c, position, type);
            if (found != nullptr)
                return found;
        }
    }
    return nullptr;
}

float xnode_get_mem(xtree* node) {
    xattr* a = xtree_get_attr(node, XATTR_NODE_MEMORY);
    if (a == nullptr || a->data.type != XDATA_FLOAT)
        return 0;
    return a->data.v.f;
}

int xtree_compare(xtree* a, xtree* b) {
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr || b == nullptr)
        return 1;
    if (a->type != b->type || a->index != b->index || a->children.count != b->children.count)
        return 1;
    if (a->type == XTREE_HOST || a->type == XTREE_NUMA) {
        double ma = xnode_get_mem(a);
        double mb = xnode_get_mem(b);
        // The tolerance is relative to b: with 200000 in b, a difference of 1 passes and a
        // difference of 3 does not. If b has 0, a must have 0 too; a missing attribute reads as 0.
        if (std::fabs(ma - mb) > std::fabs(mb) * 0.00001)
            return 1;
    }
    for (int i = 0; i < a->children.count; i++) {
        xtree* ca = xtree_nth_child(a, i);
        xtree* cb = xtree_nth_child(b, i);
        // Two null children count as a difference here, whereas the recursive call alone would
        // report them as equal.
        if (ca == nullptr || cb == nullptr || ca->type != cb->type || ca->index != cb->index)
            return 1;
        if (xtree_compare(ca, cb) != 0)
            return 1;
    }
    return 0;
}

// ---- Copies ----------------------------------------------------------------

namespace {

// Type, index and every attribute; a string value is copied. Stops at the
// first attribute slot that cannot be made.
void copyNode(xtree* dst, const xtree* src) {
    dst->type = src->type;
    dst->index = src->index;
    for (int i = 0; i < src->attrs.count; i++) {
        auto* a = static_cast<const xattr*>(xarray_slot(&src->attrs, i));
        void* slot = nullptr;
        if (xarray_new_obj(&dst->attrs, &slot) != 0)
            return;
        auto* copy = static_cast<xattr*>(slot);
        copy->key = a->key;
        copy->data = a->data;
        // The assignment above copied the string pointer as well. It is replaced by a string of
        // the copy's own, because both nodes free theirs when they are finished.
        if (a->data.type == XDATA_STRING)
            copy->data.v.s = putstr_(a->data.v.s);
    }
}

void duplicateInto(xtree* dst, const xtree* src) {
    copyNode(dst, src);
    for (int i = 0; i < src->children.count; i++) {
        xtree* child = nullptr;
        if (xtree_new_child(dst, &child) != 0)
            return;
        duplicateInto(child, xtree_nth_child(const_cast<xtree*>(src), i));
    }
}

// The other types vanish as levels of their own, but the nodes below them remain candidates. The
// root is not tested, since xtree_filter copies it whatever its type.
bool keptByFilter(int type) {
    return type == XTREE_NUMA || type == XTREE_SOCKET || type == XTREE_CORE || type == XTREE_PU;
}

// False once a child could not be created: the filter ends there.
bool filterInto(xtree* dst, const xtree* src) {
    for (int i = 0; i < src->children.count; i++) {
        xtree* c = xtree_nth_child(const_cast<xtree*>(src), i);
        if (keptByFilter(c->type)) {
            xtree* copy = nullptr;
            if (xtree_new_child(dst, &copy) != 0)
                return false;
            copyNode(copy, c);
            if (!filterInto(copy, c))
                return false;
        } else if (!filterInto(dst, c)) {
            return false;
        }
    }
    return true;
}

// Number of kept PUs at and below src; dst receives src's copy when any is kept.
int trimInto(xtree* dst, const xtree* src, const unsigned short* cpuList, int cpuCount) {
    // A PU counts itself without a test, because the loop below has checked each PU child against
    // the list before descending into it.
    int kept = src->type == XTREE_PU ? 1 : 0;
    for (int i = 0; i < src->children.count; i++) {
        xtree* c = xtree_nth_child(const_cast<xtree*>(src), i);
        if (c->type == XTREE_PU && !inCpuList(c->index, cpuList, cpuCount))
            continue;
        // The copy is made before it is known whether anything below it stays. When the count
        // comes back 0 it is still the last child, so dropping the last item removes exactly this
        // one. For a socket with core 0 (PUs 0 and 1) and core 1 (PUs 2 and 3) and the list {0,
        // 1}, core 1 returns 0 and is dropped, core 0 returns 2, and so does the socket.
        xtree* copy = nullptr;
        if (xtree_new_child(dst, &copy) != 0)
            continue;
        int n = trimInto(copy, c, cpuList, cpuCount);
        if (n == 0)
            xarray_drop_last(&dst->children);
        else
            kept += n;
    }
    // Attributes are copied last, so no time goes into nodes that the caller is about to drop.
    if (kept > 0)
        copyNode(dst, src);
    return kept;
}

}  // namespace

xtree* xtree_duplicate(xtree* tree) {
    if (tree == nullptr)
        return nullptr;
    xtree* root = newNode();
    if (root != nullptr)
        duplicateInto(root, tree);
    return root;
}

xtree* xtree_filter(xtree* tree) {
    if (tree == nullptr)
        return nullptr;
    xtree* root = newNode();
    if (root == nullptr)
        return nullptr;
    copyNode(root, tree);
    filterInto(root, tree);
    return root;
}

xtree* xtree_trim(xtree* tree, const unsigned short* cpuList, int cpuCount) {
    if (tree == nullptr)
        return nullptr;
    xtree* root = newNode();
    if (root == nullptr)
        return nullptr;
    // The root is copied once, whether or not a processing unit remains.
    if (trimInto(root, tree, cpuList, cpuCount) == 0)
        copyNode(root, tree);
    return root;
}

int inCpuList(int cpu, const unsigned short* cpuList, int cpuCount) {
    // Tested before the null check, so callers may pass a null list together with XTREE_ALL_CPUS.
    // With a count of 0 no CPU matches.
    if (cpuCount == XTREE_ALL_CPUS)
        return 1;
    if (cpuList == nullptr)
        return 0;
    for (int i = 0; i < cpuCount; i++) {
        if (cpuList[i] == cpu)
            return 1;
    }
    return 0;
}

// ---- Printing --------------------------------------------------------------

namespace {

bool hasFlag(const xtree_print_opt& o, int flag) {
    return (o.flags & flag) != 0;
}

// Processing-unit list of a node whose first child is a PU: "0 1 *2 3".
// Empty when the node's first child is not a PU or memory runs out.
std::string puList(xtree* node, const xtree_print_opt& o) {
    xtree* first = xtree_nth_child(node, 0);
    if (first == nullptr || first->type != XTREE_PU)
        return "";
    try {
        std::string list;
        list.reserve(512);
        for (int i = 0; i < node->children.count; i++) {
            xtree* pu = xtree_nth_child(node, i);
            if (pu->type != XTREE_PU)
                continue;
            // Without the detail flag the attribute is not even looked up, so no PU gets a star.
            xattr* inUse = hasFlag(o, XTREE_PRINT_DETAIL) ? xtree_get_attr(pu, XATTR_NODE_INUSE) : nullptr;
            if (inUse != nullptr && (inUse->data.type == XDATA_INT || inUse->data.type == XDATA_UINT) &&
                inUse->data.v.i == 1)
                list += '*';
            list += std::to_string(pu->index);
            list += ' ';
        }
        if (!list.empty())
            list.pop_back();
        return list;
    } catch (const std::bad_alloc&) {
        return "";
    }
}

// The unit letter as text; unit 7 has no letter and units off the scale none.
std::string unitLetter(int unit) {
    if (unit < 0 || unit > 7 || QAL_UNIT_C[unit] == '\0')
        return "";
    return std::string(1, QAL_UNIT_C[unit]);
}

// "2048M", "2G", "0 " ..., or "-" when the node has no such float attribute.
std::string memText(xtree* node, int key, int unit) {
    xattr* a = xtree_get_attr(node, key);
    if (a == nullptr || a->data.type != XDATA_FLOAT)
        return "-";
    double value = a->data.v.f;
    bool noUnit = unit <= 0 || unit > 7;
    char buf[64];
    // The upper bound is 2 to the power of 31, which keeps the casts to int below in range. A NaN
    // fails both comparisons and is printed as 0.
    if (value > 0 && value < 2147483648.0) {
        if (noUnit) {
            // The cast cuts off the fraction: 2048.7 prints as "2048M".
            snprintf(buf, sizeof buf, "%dM", (int)value);
        } else {
            float scaled = 0;
            int outUnit = unit;
            adjScaledInt2Float((int)value, unit, &scaled, &outUnit);
            // The letter is looked up from outUnit after the call, because the scaling may settle
            // on another unit than the one asked for.
            snprintf(buf, sizeof buf, "%g%s", (double)scaled, unitLetter(outUnit).c_str());
        }
    } else {
        snprintf(buf, sizeof buf, "0%s", unitLetter(unit < 0 ? 0 : unit).c_str());
    }
    return buf;
}

void printOwnLine(xtree* node, int depth, const xtree_print_opt& o) {
    if (node->type == XTREE_CACHE || node->type == XTREE_PU)
        return;
    // Four columns per level plus the caller's indent: depth 2 with indent 3 pads by 11. A
    // negative width must not reach printf, where "%*s" would take -4 as left-justified and still
    // pad by 4.
    int width = depth * 4 + o.indent;
    if (width < 0)
        width = 0;
    std::string list = puList(node, o);
    bool withList = !list.empty();
    const char* name = xtree_objType2Name(node->type);
    // Stays empty without the detail flag, so the same line reads "Socket0" with it and "Socket"
    // without it.
    std::string idx = hasFlag(o, XTREE_PRINT_DETAIL) ? std::to_string(node->index) : "";

    switch (node->type) {
    case XTREE_HOST: {
        const char* host = hasFlag(o, XTREE_PRINT_HOSTNAME) && o.hostName != nullptr ? o.hostName : "";
        std::string total = memText(node, XATTR_NODE_MEMORY, o.unit);
        if (withList)
            printf("%*s%s[%s](%s) %s\n", width, "", name, total.c_str(), list.c_str(), host);
        else
            printf("%*s%s[%s] %s\n", width, "", name, total.c_str(), host);
        break;
    }
    case XTREE_NUMA: {
        std::string total = memText(node, XATTR_NODE_MEMORY, o.unit);
        if (hasFlag(o, XTREE_PRINT_DETAIL)) {
            // With details the used amount comes first and the total second, as in "NUMA[0: 512M /
            // 2048M]".
            std::string used = memText(node, XATTR_NODE_USED_MEMORY, o.unit);
            if (withList)
                printf("%*s%s[%d: %s / %s] (%s)\n", width, "", name, node->index, used.c_str(),
                       total.c_str(), list.c_str());
            else
                printf("%*s%s[%d: %s / %s]\n", width, "", name, node->index, used.c_str(), total.c_str());
        } else if (withList) {
            printf("%*s%s[%d: %s] (%s)\n", width, "", name, node->index, total.c_str(), list.c_str());
        } else {
            printf("%*s%s[%d: %s]\n", width, "", name, node->index, total.c_str());
        }
        break;
    }
    case XTREE_SOCKET:
        if (withList)
            printf("%*s%s%s (%s)\n", width, "", name, idx.c_str(), list.c_str());
        else
            printf("%*s%s%s\n", width, "", name, idx.c_str());
        break;
    case XTREE_CORE:
        if (withList)
            printf("%*s%s%s(%s)\n", width, "", name, idx.c_str(), list.c_str());
        else
            printf("%*s%s%s\n", width, "", name, idx.c_str());
        break;
    // Cluster and Group nodes print nothing themselves, yet printTree still puts their children
    // one level deeper.
    default:
        break;
    }
}

void printTree(xtree* node, int depth, const xtree_print_opt& o) {
    printOwnLine(node, depth, o);
    for (int i = 0; i < node->children.count; i++) {
        xtree* c = xtree_nth_child(node, i);
        if (c->type == XTREE_PU)
            break;  // processing units appear only in their parent's list
        // A core is printed without descending into it, since its PUs are already in the list on
        // its own line.
        if (c->type == XTREE_CORE)
            printOwnLine(c, depth + 1, o);
        else if (c->type == XTREE_CACHE)
            printTree(c, depth, o);  // no line of its own: its children take its level
        else
            printTree(c, depth + 1, o);
    }
}

}  // namespace

void xtree_print(xtree* tree, int depth, const xtree_print_opt* options) {
    if (tree == nullptr)
        return;
    // Null options mean all zeros: no flags, no indent and unit 0, which makes memText print whole
    // numbers with an M.
    xtree_print_opt o{};
    if (options != nullptr)
        o = *options;
    printTree(tree, depth, o);
}
