// Fuzz target: the generic codecs every message body is made of (strings and
// byte blocks, 64-bit values, ports and addresses, self-delimited elements,
// the authentication block, key/value lists, resource usage, the debug
// request).
#include <sys/stat.h>

#include "comm/wire/codec.h"
#include "tests/fuzz/codec_round.h"

namespace {

using fuzz::codecRound;
using fuzz::plainBody;

// A record the codec fills by value, with nothing to release.
template <class T>
void value(std::vector<char> p, NUVHeader* h, bool_t (*codec)(XDR*, T*)) {
    // Static, so that the lambda can reach it without a capture. There is one copy per T, shared
    // by the codecs of that type, so it is assigned on each call; an initialiser would keep the
    // first codec for good.
    static bool_t (*current)(XDR*, T*);
    current = codec;
    codecRound<T>(
        std::move(p), h, [](XDR* x, T* r, NUVHeader*) { return current(x, r); }, [](T*) {},
        [](T*, NUVHeader*) {}, true);
}

// A record whose codec takes no header and frees in its own free direction.
template <class T>
void owning(std::vector<char> p, NUVHeader* h, bool_t (*codec)(XDR*, T*)) {
    // One copy per T here too: var_errMsg and var_string both come in as char* and share it, so
    // the assignment must come before the round starts.
    static bool_t (*current)(XDR*, T*);
    current = codec;
    // Drops the header, so the sender's version has no influence on these codecs and both
    // encodings of a round take the same path.
    auto run = [](XDR* x, T* r, NUVHeader*) { return current(x, r); };
    codecRound<T>(
        std::move(p), h, run, [](T*) {},
        [](T* r, NUVHeader*) {
            // Releasing is the codec itself run over a free stream. It also runs after a failed
            // decode, so the codec must cope with a record filled only in part; what was not
            // reached is still zero from calloc.
            XDR x;
            dok::xdr_createFreeStream(&x);
            current(&x, r);
        },
        true);
}

constexpr int TEXT_CAP = 300;
// The text lives inside the record, one byte longer than the length announced in s.len, so the
// rounds that use it have nothing to release.
struct Text {
    stringLen s;
    char buf[TEXT_CAP + 1];
};
// Needed before each decode, because a fresh record is all zero and its name would be null. The
// pointer leads into the record itself, so a Text must not be copied or moved afterwards.
void prepareText(Text* t) {
    t->s.name = t->buf;
    t->s.len = TEXT_CAP;
}

// The codec is given no size for the field. The record is nothing but these 65 bytes, so a write
// past them leaves the heap block and the sanitizer sees it.
struct Password {
    char field[65];
};

struct Names {
    char* names[8];
};
// Number of names in the current round, kept outside the record because codeNames has no parameter
// for it. It must stay the same from the first decode to the last release, and within 0 to 8, the
// slots in Names.
int nameCount = 0;

bool_t codeNames(XDR* x, Names* n, NUVHeader*) {
    return xdr_array_string(x, n->names, 64, nameCount);
}

struct Name {
    char text[KX_NAMELEN + 1];
};

// The position in the table is part of the input format: the first byte modulo the 27 rows picks
// the codec, so 31 gives row 4, array_string. Inserting or reordering rows makes saved inputs run
// other codecs.
const fuzz::BodyCase cases[] = {
    {"stringLen",
     [](std::vector<char> p, NUVHeader* h) {
         codecRound<Text>(
             std::move(p), h, [](XDR* x, Text* t, NUVHeader*) { return xdr_stringLen(x, &t->s); },
             prepareText, [](Text*, NUVHeader*) {}, true);
     }},
    {"stringLen2",
     [](std::vector<char> p, NUVHeader* h) {
         codecRound<Text>(
             std::move(p), h, [](XDR* x, Text* t, NUVHeader* hh) { return xdr_stringLen2(x, &t->s, hh); },
             prepareText, [](Text*, NUVHeader*) {}, true);
     }},
    {"passwd",
     [](std::vector<char> p, NUVHeader* h) {
         codecRound<Password>(
             std::move(p), h, [](XDR* x, Password* pw, NUVHeader* hh) { return xdr_passwd(x, pw->field, hh); },
             [](Password*) {}, [](Password*, NUVHeader*) {}, true);
     }},
    {"fixedString",
     [](std::vector<char> p, NUVHeader* h) {
         codecRound<Name>(
             std::move(p), h, [](XDR* x, Name* n, NUVHeader*) { return dok::xdr_fixedString(x, n->text, KX_NAMELEN); },
             [](Name*) {}, [](Name*, NUVHeader*) {}, true);
     }},
    {"array_string",
     [](std::vector<char> p, NUVHeader* h) {
         // The version byte doubles as the count: 17 gives 8 names, 18 gives none. It is set once,
         // so encoding for the newest version does not change it.
         nameCount = h->version % 9;
         codecRound<Names>(std::move(p), h, codeNames, [](Names*) {},
                           [](Names* n, NUVHeader*) {
                               XDR x;
                               dok::xdr_createFreeStream(&x);
                               // Takes the same length and count as codeNames, so that the slots
                               // freed are the ones decoded.
                               xdr_array_string(&x, n->names, 64, nameCount);
                           },
                           true);
     }},
    {"portno", [](std::vector<char> p, NUVHeader* h) { value<uint16_t>(std::move(p), h, xdr_portno); }},
    {"address", [](std::vector<char> p, NUVHeader* h) { value<in_addr>(std::move(p), h, xdr_address); }},
    {"time_t", [](std::vector<char> p, NUVHeader* h) { value<time_t>(std::move(p), h, xdr_time_t); }},
    {"ulonglong",
     [](std::vector<char> p, NUVHeader* h) { value<unsigned long long>(std::move(p), h, xdr_ulonglong); }},
    {"qalLimit", [](std::vector<char> p, NUVHeader* h) { value<qalLimit>(std::move(p), h, xdr_qalLimit); }},
    {"QALlong", [](std::vector<char> p, NUVHeader* h) { value<long long>(std::move(p), h, xdr_QALlong); }},
    {"ktext", [](std::vector<char> p, NUVHeader* h) { value<ktext>(std::move(p), h, xdr_ktext); }},
    {"stat", [](std::vector<char> p, NUVHeader* h) { value<struct stat>(std::move(p), h, xdr_stat); }},
    {"qalRusage", [](std::vector<char> p, NUVHeader* h) { value<qalRusage>(std::move(p), h, xdr_qalRusage); }},
    {"float", [](std::vector<char> p, NUVHeader* h) { value<float>(std::move(p), h, my_xdr_float); }},
    {"pidInfo", [](std::vector<char> p, NUVHeader* h) { value<pidInfo>(std::move(p), h, xdr_pidInfo); }},
    {"var_errMsg", [](std::vector<char> p, NUVHeader* h) { owning<char*>(std::move(p), h, xdr_var_errMsg); }},
    {"var_string", [](std::vector<char> p, NUVHeader* h) { owning<char*>(std::move(p), h, xdr_var_string); }},
    {"lenData", [](std::vector<char> p, NUVHeader* h) { owning<lenData>(std::move(p), h, xdr_lenData); }},
    {"id_VarStringSet",
     [](std::vector<char> p, NUVHeader* h) { owning<id_VarStringSet>(std::move(p), h, xdr_id_VarStringSet); }},
    {"param_entry",
     [](std::vector<char> p, NUVHeader* h) { owning<param_entry>(std::move(p), h, xdr_param_entry); }},
    {"debugReq", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_debugReq); }},
    {"qalAuth", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_qalAuth); }},
    {"jRusage", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_jRusage); }},
    {"jRusage2", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_jRusage2); }},
    {"PKVPs", [](std::vector<char> p, NUVHeader* h) { plainBody(std::move(p), h, xdr_PKVPs); }},
    {"arrayElement",
     [](std::vector<char> p, NUVHeader* h) {
         // The element is a plain qalAuth record, so the release calls xdr_qalAuth directly rather
         // than going through xdr_arrayElement.
         codecRound<qalAuth>(
             std::move(p), h,
             [](XDR* x, qalAuth* a, NUVHeader* hh) {
                 return xdr_arrayElement(x, a, hh, reinterpret_cast<xdrproc_t>(xdr_qalAuth));
             },
             [](qalAuth*) {},
             [](qalAuth* a, NUVHeader* hh) { xdr_qalfree(reinterpret_cast<xdrproc_t>(xdr_qalAuth), a, hh); },
             true);
     }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Missing selector bytes count as 0, so an empty input still runs stringLen, with version 0
    // and an empty body.
    return fuzz::runFamily(cases, data, size);
}
