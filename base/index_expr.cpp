// Index expression parser (see index_expr.h): a recursive-descent parser over
// the shared expression scanner.
#include "base/index_expr.h"

#include <climits>
#include <cstdlib>

#include "base/expr_scan.h"

namespace {

// Turns text such as [1-10:2,20]%5 into a linked list of ranges and an optional limit. idxparse
// starts expression, which checks the brackets and commas and calls item for each range; item
// reads its values through number. tok is always the next token not yet used, so each step tests
// it and then advances. The first failure has already been reported when false comes back, and
// callers just pass it up.
struct Parser : dok::ScanCursor<Parser> {
    idxRange_t* head = nullptr;
    // The link the next range goes into, at first head itself, so ranges keep their written order.
    // It points into this object, so a Parser must not be copied.
    idxRange_t** tail = &head;

    bool syntaxError() {
        idxerror("syntax error");
        // Raised after the report, because idxerror prints the counter plus one: the first error
        // reads "[error 1]".
        idxnerrs++;
        return false;
    }

    bool number(int* value) {
        if (tok != TOK_INTEGER)
            return syntaxError();
        *value = dok::yyTokenInt();
        // The value is taken before advancing, since scanning another number overwrites token.
        advance();
        return true;
    }

    // item: range | range ":" number, where range is number, "-" number,
    // number "-" or number "-" number
    bool item() {
        // "7" gives 7 to 7, "-5" gives 1 to 5, and "300-" gives 300 to INT_MAX; the step stays 1
        // without a ":".
        int start, end, step = 1;
        if (tok == '-') {
            advance();
            start = 1;
            if (!number(&end))
                return false;
        } else {
            if (!number(&start))
                return false;
            end = start;
            if (tok == '-') {
                advance();
                if (tok == TOK_INTEGER) {
                    if (!number(&end))
                        return false;
                } else {
                    end = INT_MAX;
                }
            }
        }
        if (tok == ':') {
            advance();
            if (!number(&step))
                return false;
        }
        if (start < 1 || end < start || step < 1) {
            // This frees the ranges of earlier items as well, so head must not be followed after a
            // failure.
            idxerror("boundary error");
            idxerrno = 1;
            return false;
        }
        auto* range = static_cast<idxRange_t*>(yyalloc(&idxAllocHead, sizeof(idxRange_t)));
        if (!range) {
            idxerror("No Memory");
            idxerrno = 2;
            return false;
        }
        range->start = start;
        range->end = end;
        range->step = step;
        *tail = range;
        // yyalloc zeroed the range, so its next is null and the list is closed after each append.
        tail = &range->next;
        return true;
    }

    // expression: "[" items "]" [ "%" number ], then the end of the text
    bool expression(bool* hasLimit, int* limit) {
        advance();
        if (tok != '[')
            return syntaxError();
        advance();
        if (!item())
            return false;
        while (tok == ',') {
            advance();
            if (!item())
                return false;
        }
        if (tok != ']')
            return syntaxError();
        advance();
        if (tok == '%') {
            advance();
            if (!number(limit))
                return false;
            *hasLimit = true;
        }
        if (tok != TOK_END)
            return syntaxError();
        return true;
    }
};

}  // namespace

int idxparse(idxRange_t** list, int* limit) {
    idxnerrs = 0;
    dok::yyScanReset();
    Parser p;
    bool hasLimit = false;
    // A local takes the limit because expression stores it before checking for trailing text; the
    // caller's value changes only on success.
    int value = 0;
    if (!p.expression(&hasLimit, &value))
        return 1;
    // The records must go before the caller gets the ranges, or a later failed parse would free
    // them.
    yparseSucc(&idxAllocHead);
    if (list) {
        *list = p.head;
    } else {
        while (p.head) {
            idxRange_t* next = p.head->next;
            free(p.head);
            p.head = next;
        }
    }
    if (hasLimit && limit)
        *limit = value;
    return 0;
}
