// The rusage section: reservations with items, durations, decays,
// thresholds and multi-phase memory amounts.
#include "resreq/rusage.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// Turns the text of a rusage section into amounts, durations, decays and thresholds on a resVal.
// parseRusage prepares the phase record and the per-item arrays, splits the text at commas and
// passes each piece to parseRusageItem, which walks its tokens with one cursor and sends each to
// keywordElement or resourceElement. ItemState remembers what the current item has shown, so a
// duration or decay may stand before or after the memory list it belongs to. A negative code ends
// the parse at once and leaves the record partly filled. The mode and the pending warning are
// process-wide and outlive a single parse.
constexpr int kMaxItems = 255;
// The one resource row that may carry a parenthesised phase list; recordPhase also stores it as
// the non-zero resIndex that marks a list as held.
constexpr int kMemRow = 10;

// The warning stays set across parses until get_rusage_err fetches it; a later parse without a
// static resource does not clear it.
struct RusageMode {
    int mode = 0;
    int warning = 0;
};
RusageMode rusageMode;

bool consumabilityCheckOn() {
    return dok::paramIsYes(genParams_[GP_QAL_STRICT_RESREQ].value);
}

// The next token (up to ":" or "="), blanks trimmed.
bool nextValueToken(char** cursor, std::string* out) {
    char* token = getNextToken(cursor);
    if (token == nullptr)
        return false;
    std::string t = token;
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t");
    *out = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    return true;
}

bool isList(const std::string& t) {
    // The size test guards front() and back() on an empty text and keeps the callers' size() - 2
    // from wrapping. "()" passes as a list, and the readers then refuse it because it holds no
    // words.
    return t.size() >= 2 && t.front() == '(' && t.back() == ')';
}

std::vector<std::string> words(const std::string& inner) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < inner.size()) {
        while (i < inner.size() && inner[i] == ' ')
            i++;
        size_t j = i;
        while (j < inner.size() && inner[j] != ' ')
            j++;
        if (j > i)
            w.push_back(inner.substr(i, j - i));
        i = j;
    }
    return w;
}

// A scalar is handled as a list of one word, so both forms share the number check. Success means
// at least one value, which is why callers may use values[0] unchecked; after a failure the vector
// may hold the words read before the bad one.
bool readValues(char** cursor, std::vector<float>* values) {
    std::string t;
    if (!nextValueToken(cursor, &t))
        return false;
    std::vector<std::string> w = isList(t) ? words(t.substr(1, t.size() - 2)) : std::vector<std::string>{t};
    if (w.empty())
        return false;
    for (const std::string& s : w) {
        if (!isanumber_(s.c_str()))
            return false;
        values->push_back((float)strtod(s.c_str(), nullptr));
    }
    return true;
}

int unitSeconds(char c) {
    return c == 'h' ? 3600 : c == 's' ? 1 : 60;
}

// One time of a parenthesised list: digits and an optional unit letter.
bool listTime(const std::string& w, int* seconds) {
    size_t n = 0;
    while (n < w.size() && isdigit((unsigned char)w[n]))
        n++;
    // Digits may be followed by exactly one unit letter and nothing else: "10" and "10h" pass,
    // "h", "10x" and "10hm" do not.
    if (n == 0 || (n < w.size() && (n + 1 != w.size() || strchr("hms", w[n]) == nullptr)))
        return false;
    // More than ten digits is beyond any time in seconds an int holds.
    if (n > 10)
        return false;
    long long v = strtoll(w.substr(0, n).c_str(), nullptr, 10);
    // Without a unit the time is in minutes. Ten digits times 3600 stay far inside a long long, so
    // the range test below sees the true product.
    long long s = v * unitSeconds(n < w.size() ? w[n] : 'm');
    if (s > INT_MAX)
        return false;
    *seconds = (int)s;
    return true;
}

// A single time: leading digits, an optional unit letter, then a number.
bool singleTime(std::string t, int* seconds) {
    size_t n = 0;
    while (n < t.size() && isdigit((unsigned char)t[n]))
        n++;
    char unit = 'm';
    // The letter is cut off only when it is the last character and digits alone precede it. "2h"
    // becomes "2" and gives 7200, "90s" gives 90, and a plain "5" counts as minutes and gives 300.
    if (n > 0 && n + 1 == t.size() && strchr("hms", t[n]) != nullptr) {
        unit = t[n];
        t.resize(n);
    }
    if (!isanumber_(t.c_str()))
        return false;
    double s = strtod(t.c_str(), nullptr) * unitSeconds(unit);
    // Written as a negated range so that a NaN is refused too, and the cast to int stays defined.
    // Negative times are not refused here; keywordElement does that for a parsed section.
    if (!(s >= INT_MIN && s <= INT_MAX))
        return false;
    *seconds = (int)s;
    return true;
}

bool readTimes(char** cursor, std::vector<int>* times) {
    std::string t;
    if (!nextValueToken(cursor, &t))
        return false;
    if (!isList(t)) {
        int s = 0;
        if (!singleTime(t, &s))
            return false;
        times->push_back(s);
        return true;
    }
    std::vector<std::string> w = words(t.substr(1, t.size() - 2));
    if (w.empty())
        return false;
    for (const std::string& s : w) {
        int v = 0;
        if (!listTime(s, &v))
            return false;
        times->push_back(v);
    }
    return true;
}

// Peeks past the "=" without moving the cursor, so the caller can settle scalar against list
// before the value is consumed. The cursor must stand on the "=".
char firstAfterEquals(const char* cursor) {
    const char* p = cursor + 1;
    while (*p == ' ')
        p++;
    return *p;
}

bool validAmount(float v) {
    // RR_NONE means "not given", so an amount that reaches it could not be told from a missing
    // one. A NaN fails the first comparison.
    return v >= 0 && v < dok::RR_NONE;
}

// What one item has seen so far.
struct ItemState {
    bool resScalar = false;
    bool resList = false;
    bool keyList = false;
    bool keyScalar = false;
    // Kept so that recordPhase can apply times that came before the amounts, and so that
    // checkPhase can compare their number with the number of phases.
    std::vector<int> durations;
    std::vector<float> decays;
    int phaseCount = 0;  // values of a phase list recorded in this item
    int accepted = 0;
};

int incorrectName(const char* name) {
    setResreqSynErrMsg("Error in rusage section near \"%s\" : incorrect resource name", name);
    return -2;
}

int incorrectValue(float v) {
    setResreqSynErrMsg("Error in rusage section near \"%6.2f\" : incorrect value", (double)v);
    return -3;
}

// The phase list of the item's memory amounts.
bool recordPhase(resVal* val, const std::vector<float>& amounts, const ItemState& st) {
    rusagePhase* ph = val->phase;
    free(ph->values);
    free(ph->durations);
    free(ph->decays);
    ph->values = nullptr;
    ph->durations = nullptr;
    ph->decays = nullptr;
    // Cleared before the allocations, so a failure leaves a phase that reads as empty instead of
    // an old count over missing arrays.
    ph->resIndex = 0;
    ph->count = 0;
    size_t n = amounts.size();
    ph->values = dok::rrAlloc<float>(n);
    ph->durations = dok::rrAlloc<int>(n);
    ph->decays = dok::rrAlloc<float>(n);
    if (ph->values == nullptr || ph->durations == nullptr || ph->decays == nullptr)
        return false;
    for (size_t k = 0; k < n; k++) {
        ph->values[k] = amounts[k];
        // Phases without a time or decay of their own get the missing value: with duration=(10m)
        // read before mem=(100 80), the durations become 600 and MAXINT.
        ph->durations[k] = k < st.durations.size() ? st.durations[k] : dok::RR_MAXINT;
        ph->decays[k] = k < st.decays.size() ? st.decays[k] : dok::RR_NONE;
    }
    ph->resIndex = kMemRow;
    ph->count = (int)n;
    return true;
}

// Drops a list recorded by an earlier item when a later one gives memory a single amount. The
// phase record itself stays allocated, because later items may still fill it.
void emptyPhase(resVal* val) {
    rusagePhase* ph = val->phase;
    free(ph->values);
    free(ph->durations);
    free(ph->decays);
    *ph = rusagePhase{};
}

// duration=, decay= or threshold= (cursor on the "=").
int keywordElement(int key, char** cursor, resVal* val, int itemMode, int itemNo, ItemState& st) {
    const char first = firstAfterEquals(*cursor);
    if (key == 6 && first == '(')
        return -10;
    const bool list = first == '(';
    // An item is either all lists or all scalars: a reserved mem=(100 80) followed by duration=5
    // is refused, and so is mem=100 followed by duration=(5 10). Since a threshold is always a
    // scalar, it cannot join an item with a phase list.
    if ((list && st.resScalar) || (!list && st.resList) || (st.resList && !(val->options & RV_MULTIPHASE)))
        return -10;
    (list ? st.keyList : st.keyScalar) = true;
    rusagePhase* ph = (val->options & RV_MULTIPHASE) ? val->phase : nullptr;
    // phaseCount belongs to this item, so a keyword in another item leaves a phase list recorded
    // earlier untouched.
    const bool phaseHere = ph != nullptr && st.phaseCount > 0;
    if (key == 1) {
        std::vector<int> times;
        if (!readTimes(cursor, &times))
            return -3;
        for (int t : times)
            if (t < 0)
                return -3;
        // The record-wide duration takes the first time and is overwritten by each later item, so
        // after several items it holds the last one given; itemDuration keeps them apart.
        val->duration = times[0];
        if (itemMode)
            val->itemDuration[itemNo] = times[0];
        // Times beyond the phase count are not stored here, but st.durations keeps them all, so
        // checkPhase can still refuse the surplus.
        for (size_t k = 0; phaseHere && k < times.size() && (int)k < ph->count; k++)
            ph->durations[k] = times[k];
        st.durations = times;
        return 0;
    }
    std::vector<float> values;
    if (!readValues(cursor, &values))
        return -3;
    for (float v : values)
        if (v < 0)
            return incorrectValue(v);
    if (key == 6) {
        if (values.size() != 1)
            return -3;
        val->threshold = values[0];
        if (itemMode)
            val->itemThreshold[itemNo] = values[0];
        return 0;
    }
    val->decay = values[0];
    if (itemMode)
        val->itemDecay[itemNo] = values[0];
    for (size_t k = 0; phaseHere && k < values.size() && (int)k < ph->count; k++)
        ph->decays[k] = values[k];
    st.decays = values;
    return 0;
}

// A reservable resource (cursor behind its name).
int reserveElement(int row, char** cursor, resVal* val, int itemMode, int itemNo, ItemState& st) {
    dok::setBit(val->rusageBitmap, row);
    // The mask has room for the first 32 rows only; higher rows are found in the bitmap alone. Row
    // 10 sets 0x400 in both the mask and the bitmap's first word.
    if (row < 32)
        val->rusageIndexMask |= (int)(1u << row);
    if (**cursor != '=')
        return -3;
    const bool list = firstAfterEquals(*cursor) == '(';
    // The same all-lists or all-scalars rule as in keywordElement, seen from the resource's side,
    // so the order of the elements does not matter.
    if ((list && (st.resScalar || st.keyScalar)) || (!list && (st.resList || st.keyList)))
        return -10;
    const bool multiPhase = (val->options & RV_MULTIPHASE) != 0 && val->phase != nullptr;
    if (list && !multiPhase)
        return -10;
    (list ? st.resList : st.resScalar) = true;
    std::vector<float> values;
    if (!readValues(cursor, &values))
        return -3;
    for (float v : values)
        if (!validAmount(v))
            return incorrectValue(v);
    // For a phase list this is the first amount, which is also the largest, since checkPhase
    // refuses a list that rises.
    val->values[row] = values[0];
    if (list) {
        if (row != kMemRow)
            return -2;
        if (!recordPhase(val, values, st))
            return -5;
        st.phaseCount = (int)values.size();
    } else if (multiPhase && row == kMemRow) {
        emptyPhase(val);
    }
    if (itemMode)
        val->itemOfRes[row] = (char)itemNo;
    return 0;
}

// A resource element other than a keyword.
int resourceElement(const char* name, char** cursor, resVal* val, const kxInfo* info, int itemMode, int itemNo,
                    ItemState& st) {
    int row = getResEntry(name);
    // The row must fit the table and the record, because the record's arrays are sized by its own
    // numRes, which may differ from info->nRes.
    if (row < 0 || row >= info->nRes || row >= val->numRes)
        return -2;
    if (strcmp(name, "slots") == 0) {
        kxerrno = KXE_SLOTS_IN_RUSAGE;
        setResreqSynErrMsg("%s", "Specify the batch built-in resource \"slots\" in the select[] or order[] section "
                                 "of the resource requirement");
        return -2;
    }
    kxerrno = 0;
    const resItem& res = info->resItems[row];
    const bool isStatic = (res.flags & dok::RES_STATIC) != 0;
    // With the check on, a static resource is refused with -6 in every mode but 1, though only
    // mode 2 explains why. With the check off it falls through to the branch below.
    if (rusageMode.mode != 1 && consumabilityCheckOn() && isStatic) {
        if (rusageMode.mode == 2) {
            setResreqSynErrMsg("Error in rusage section: \"%s\" is a non-consumable resource", name);
            kxerrno = 124;  // the number this refusal has always reported, not KXE_NOT_CONSUMABLE
        }
        return -6;
    }
    const bool dynOrNumeric = (res.flags & RSRC_DYNAMIC) || res.valueType == dok::VT_NUMERIC;
    // Static resources and those neither dynamic nor numeric are accepted but never reserved. A
    // value is still read, to move the cursor past it and refuse a malformed number, and the
    // element counts as accepted.
    if (!dynOrNumeric || isStatic) {
        if (dynOrNumeric && rusageMode.mode == 1)
            rusageMode.warning = 124;
        if (**cursor == '=') {
            std::vector<float> values;
            if (!readValues(cursor, &values))
                return -3;
            for (float v : values)
                if (!dynOrNumeric && !validAmount(v))
                    return incorrectValue(v);
        }
        return 0;
    }
    return reserveElement(row, cursor, val, itemMode, itemNo, st);
}

// The phase rules at the end of an item.
int checkPhase(const resVal* val, const ItemState& st) {
    if (!(val->options & RV_MULTIPHASE) || val->phase == nullptr || st.phaseCount == 0)
        return 0;
    const int n = st.phaseCount;
    const int d = (int)st.durations.size();
    // The last phase may go without a duration: three amounts need two or three times, and a
    // single amount needs none or one.
    if (d != n && d != n - 1)
        return -10;
    // Amounts may stay level or fall but not rise: (100 80 80) passes, (80 100) does not.
    for (int k = 1; k < n; k++)
        if (val->phase->values[k] > val->phase->values[k - 1])
            return -3;
    return 0;
}

// Comma-separated non-empty items.
std::vector<std::string> commaItems(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Empty pieces vanish, so "a,,b" gives two items and "," gives none.
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

}  // namespace

int parseRusageItem(char* text, resVal* val, const kxInfo* info, int itemMode, int itemNo) {
    if (dok::isBlankText(text))
        return 0;
    size_t n = strlen(text);
    // Trims in place, so the text must be writable; the length limit below applies to what is
    // left.
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
    val->rusageIndexMask = 0;
    if (n >= 512)
        return -10;
    ItemState st;
    char* cursor = text;
    while (char* token = getNextToken(&cursor)) {
        std::string name = token;
        // A leading "-" is dropped before the lookups, so "-mem" is read exactly like "mem".
        if (!name.empty() && name[0] == '-')
            name.erase(0, 1);
        int key = getKeyEntry(name.c_str());
        int rc;
        // A keyword counts as one only with "=" behind it; otherwise the name is looked up as a
        // resource.
        if (key >= 1 && *cursor == '=') {
            if (key != 1 && key != 5 && key != 6)
                return incorrectName(name.c_str());
            rc = keywordElement(key, &cursor, val, itemMode, itemNo, st);
        } else {
            rc = resourceElement(name.c_str(), &cursor, val, info, itemMode, itemNo, st);
        }
        if (rc != 0)
            return rc;
        st.accepted++;
    }
    if (st.accepted == 0)
        return -10;
    return checkPhase(val, st);
}

int parseRusage(const char* text, resVal* val, const kxInfo* info) {
    if (dok::isBlankText(text))
        return 0;
    // The caller sets RV_MULTIPHASE beforehand to allow phase lists. Without it no phase record
    // exists, and reserveElement refuses a list with -10.
    if (val->options & RV_MULTIPHASE) {
        dok::freePhase(val);
        val->phase = dok::rrAlloc<rusagePhase>(1);
        if (val->phase == nullptr)
            return -5;
        val->numPhases = 1;
    }
    val->rusageIndexMask = 0;
    std::string copy = text;
    int rc;
    // These texts need per-item arrays. A single block with only a decay, such as
    // "mem=100:decay=0.1", stays in single mode and fills just the record-wide fields.
    if (copy.find(',') != std::string::npos || copy.find(":duration") != std::string::npos ||
        copy.find(":threshold") != std::string::npos) {
        std::vector<std::string> items = commaItems(copy);
        if (items.size() > (size_t)kMaxItems)
            return -1;
        dok::freeRusageItems(val);
        // At least one element is requested because rrAlloc returns null for a zero size, which
        // would look like exhausted memory when the text is only commas.
        const size_t count = items.empty() ? 1 : items.size();
        val->itemDuration = dok::rrAlloc<int>(count);
        val->itemDecay = dok::rrAlloc<float>(count);
        val->itemThreshold = dok::rrAlloc<float>(count);
        val->itemOfRes = dok::rrAlloc<char>((size_t)(val->numRes > 0 ? val->numRes : 1));
        if (val->itemDuration == nullptr || val->itemDecay == nullptr || val->itemThreshold == nullptr ||
            val->itemOfRes == nullptr)
            return -5;
        val->numRusageItems = (int)items.size();
        for (size_t i = 0; i < items.size(); i++) {
            // Set before the item is parsed, so a keyword it leaves out reads as not given.
            val->itemDuration[i] = dok::RR_MAXINT;
            val->itemDecay[i] = dok::RR_NONE;
            val->itemThreshold[i] = dok::RR_NONE;
            if ((rc = parseRusageItem(items[i].data(), val, info, 1, (int)i)) != 0)
                return rc;
        }
    } else if ((rc = parseRusageItem(copy.data(), val, info, 0, -1)) != 0) {
        return rc;
    }
    // No phase list survived: either none was given, or a later scalar memory amount emptied it.
    // Dropping the option tells readers of the record to treat it as an ordinary reservation.
    if ((val->options & RV_MULTIPHASE) && (val->phase == nullptr || val->phase->resIndex == 0)) {
        dok::freePhase(val);
        val->options &= ~RV_MULTIPHASE;
    }
    val->options |= RV_RUSAGE;
    return 0;
}

// The outputs are written only after the whole token has been read, so a bad number leaves them
// alone, although the cursor may have moved. readValues never succeeds with an empty list, so a
// null from malloc is a real failure.
int getValueList(char** cursor, int* count, float** list) {
    std::vector<float> values;
    if (cursor == nullptr || count == nullptr || list == nullptr || !readValues(cursor, &values))
        return -1;
    *list = static_cast<float*>(malloc(values.size() * sizeof(float)));
    if (*list == nullptr)
        return -1;
    memcpy(*list, values.data(), values.size() * sizeof(float));
    *count = (int)values.size();
    return *count;
}

int getDurationList(char** cursor, int* count, int** list) {
    std::vector<int> times;
    if (cursor == nullptr || count == nullptr || list == nullptr || !readTimes(cursor, &times))
        return -1;
    *list = static_cast<int*>(malloc(times.size() * sizeof(int)));
    if (*list == nullptr)
        return -1;
    memcpy(*list, times.data(), times.size() * sizeof(int));
    *count = (int)times.size();
    return 0;
}

int getDurationValue(char** cursor, int* out) {
    std::string t;
    if (cursor == nullptr || out == nullptr || !nextValueToken(cursor, &t))
        return -1;
    return singleTime(t, out) ? 0 : -1;
}

int set_rusage_mode(int mode) {
    rusageMode.mode = mode;
    return mode;
}

int get_rusage_err(void) {
    int w = rusageMode.warning;
    rusageMode.warning = 0;
    return w;
}

// Compares the bitmaps and amounts only; durations, decays, thresholds and phases play no part.
// Records of different sizes can be equal: missing bitmap words count as 0, and resources only the
// larger one has must be RR_NONE.
int equalRusage(const resVal* a, const resVal* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    const resVal* small = a->numRes <= b->numRes ? a : b;
    const resVal* large = small == a ? b : a;
    // Matches the allocated size of the bitmap: 40 resources take 40 / 32 + 1 = 2 words.
    const int wordsSmall = small->numRes / 32 + 1;
    const int wordsLarge = large->numRes / 32 + 1;
    for (int w = 0; w < wordsLarge; w++) {
        int x = w < wordsSmall && small->rusageBitmap != nullptr ? small->rusageBitmap[w] : 0;
        int y = large->rusageBitmap != nullptr ? large->rusageBitmap[w] : 0;
        if (x != y)
            return 0;
    }
    for (int r = 0; r < large->numRes; r++) {
        float y = large->values != nullptr ? large->values[r] : dok::RR_NONE;
        if (r < small->numRes) {
            float x = small->values != nullptr ? small->values[r] : dok::RR_NONE;
            if (std::isnan(x) || std::isnan(y) || x != y)
                return 0;
        } else if (y != dok::RR_NONE) {
            return 0;
        }
    }
    return 1;
}
