// Provisioning requests: the text form written and read back, its failures,
// the order it reverses and keeps, copies, results and the dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "provision/tests/wmc_test_log.h"
#include "provision/wmc_request.h"

namespace dok::test {
namespace {

// Exercises the text form of provisioning requests, then their copies, results and dumps. In the
// text a colon ends each field, a semicolon an action, a comma a step, and brackets enclose a
// sub-request. Actions are added to a step, steps to a sub-request and sub-requests to a link, and
// freeing the outermost object releases what it holds. The helpers turn links into strings, so
// most tests compare text instead of walking lists, and a WmcLogLines object is created ahead of
// the calls whose messages a test counts.
constexpr const char* kOneAction =
    "[opcode=0:mtype=4:num=1:template=t1:host=:memory=1024:vcpus=2:machid=:flags=0:sourcehv=:chkpntfilename=:;,]";

// Maps a null result, which an empty link gives, to a marker no real text equals. The returned
// buffer belongs to the caller, and free accepts null.
std::string written(const link_t* link) {
    char* text = wmc_reqlink_to_string(link);
    std::string out = text != nullptr ? text : "<none>";
    free(text);
    return out;
}

// A link of one sub-request per entry of steps, each step a list of
// actions given by their opcodes.
link_t* build(const std::vector<std::vector<std::vector<int>>>& subs) {
    // Sub-requests and the actions within a step end up in reverse of the order given, because
    // they are inserted at the front; steps keep their order.
    link_t* link = initLink();
    for (const auto& steps : subs) {
        wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
        for (const auto& ops : steps) {
            wmc_prov_step_t* step = wmc_create_prov_step();
            for (int op : ops)
                wmc_prov_step_addaction(step, wmc_create_prov_action(op, 4, "t", 0, 0, 1, "", "", 0));
            wmc_prov_subrequest_addstep(sub, step, 1);
        }
        inLink(link, sub);
    }
    return link;
}

// The opcodes of a link as "[a b,c]..." in walk order.
std::string shape(const link_t* link) {
    std::string out;
    linkiter_t it;
    traverseInit(link, &it);
    for (void* p = traverseLink(&it); p != nullptr; p = traverseLink(&it)) {
        auto* sub = static_cast<wmc_prov_subrequest_t*>(p);
        out += "[";
        // The steps form a ring whose head is sub->steps itself, so the walk ends on coming back
        // to the head, and an empty ring gives no pass.
        for (listEntry_t* e = sub->steps->forw; e != reinterpret_cast<listEntry_t*>(sub->steps); e = e->forw) {
            // The cast holds only while the list entry is the first member of a step.
            auto* step = reinterpret_cast<wmc_prov_step_t*>(e);
            // A second iterator, since the outer one is still partway through the sub-requests.
            linkiter_t ai;
            traverseInit(step->actions, &ai);
            for (void* a = traverseLink(&ai); a != nullptr; a = traverseLink(&ai))
                out += std::to_string(static_cast<wmc_prov_action_t*>(a)->opcode) + " ";
            out += ",";
        }
        out += "]";
    }
    return out;
}

TEST(WmcRequest, OneActionWrittenAndReadBack) {
    link_t* link = initLink();
    wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
    wmc_prov_step_t* step = wmc_create_prov_step();
    // The arguments run in another order than the text: memory 1024, vcpus 2 and num 1, then
    // machine id and host. The two null names are written as empty fields.
    ASSERT_EQ(wmc_prov_step_addaction(step, wmc_create_prov_action(0, 4, "t1", 1024, 2, 1, nullptr, nullptr, 0)), 0);
    wmc_prov_subrequest_addstep(sub, step, 1);
    inLink(link, sub);
    EXPECT_EQ(written(link), kOneAction);
    wmc_free_prov_reqlink(link);

    link = wmc_string_to_reqlink(kOneAction);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->count, 1);
    sub = static_cast<wmc_prov_subrequest_t*>(visitLink(link));
    ASSERT_EQ(sub->steps->numEnts, 1);
    auto* a = static_cast<wmc_prov_action_t*>(
        visitLink(reinterpret_cast<wmc_prov_step_t*>(listGetFrontEntry(sub->steps))->actions));
    EXPECT_STREQ(a->template_, "t1");
    // An empty field must read back as an empty string, not as null.
    ASSERT_NE(a->host, nullptr);
    EXPECT_STREQ(a->host, "");
    EXPECT_EQ(a->memory, 1024);
    EXPECT_EQ(a->vcpus, 2);
    // With one sub-request and one action the reversal on reading can't show, so the text comes
    // back identical.
    EXPECT_EQ(written(link), kOneAction);
    wmc_free_prov_reqlink(link);

    // Fields a text leaves out are zero or empty.
    link = wmc_string_to_reqlink("[opcode=7:machid=vm1:;,]");
    ASSERT_NE(link, nullptr);
    sub = static_cast<wmc_prov_subrequest_t*>(visitLink(link));
    a = static_cast<wmc_prov_action_t*>(
        visitLink(reinterpret_cast<wmc_prov_step_t*>(listGetFrontEntry(sub->steps))->actions));
    EXPECT_EQ(a->opcode, 7);
    EXPECT_EQ(a->num, 0);
    EXPECT_EQ(a->memory, 0);
    EXPECT_STREQ(a->template_, "");
    EXPECT_STREQ(a->machid, "vm1");
    wmc_free_prov_reqlink(link);
}

TEST(WmcRequest, ReadingReversesSubrequestsAndActionsAndKeepsSteps) {
    link_t* link = build({{{1, 2}, {3}}, {{4}, {5, 6}}});
    std::string before = shape(link);
    // The numbers go in as {1,2},{3} and {4},{5,6}. Front insertion puts the second sub-request
    // first and turns 5,6 into 6 5, while step 4 still precedes it.
    EXPECT_EQ(before, "[4 ,6 5 ,][2 1 ,3 ,]");
    std::string text = written(link);
    link_t* back = wmc_string_to_reqlink(text.c_str());
    ASSERT_NE(back, nullptr);
    // Reading inserts at the front once more, which undoes the first reversal and restores the
    // order given to build().
    EXPECT_EQ(shape(back), "[1 2 ,3 ,][4 ,5 6 ,]");
    wmc_free_prov_reqlink(link);
    wmc_free_prov_reqlink(back);
}

TEST(WmcRequest, MalformedTexts) {
    WmcLogLines log;
    // One bad sub-request fails the whole text, as in the row with a good bracket followed by an
    // empty step. Text outside brackets is skipped, so a string with no brackets gives an empty
    // link, while an empty string gives null.
    struct Case {
        const char* text;
        int subrequests;  // -1: fails to read
    } cases[] = {
        {"[,]", -1},
        {"[opcode=1:;,", -1},
        {"[;;,,]", -1},
        {"[opcode=1:;,][,]", -1},
        {"no brackets here", 0},
        {"", -1},
        {"junk[opcode=1:;,]junk[opcode=2:;,]tail", 2},
        {"[opcode:mtype=4:;,]", 1},
        {"[colour=red:opcode=3:;,]", 1},
        {"[opcode:;,]", -1},  // a part without any key=value gives no action
    };
    for (const Case& c : cases) {
        link_t* link = wmc_string_to_reqlink(c.text);
        if (c.subrequests < 0) {
            EXPECT_EQ(link, nullptr) << c.text;
        } else {
            ASSERT_NE(link, nullptr) << c.text;
            EXPECT_EQ(link->count, c.subrequests) << c.text;
        }
        // Also reached with null for the failing rows, which the free function has to accept.
        wmc_free_prov_reqlink(link);
    }
    // Two rows contain opcode without an equals sign, and each logs this once; in the first of
    // them mtype=4 still makes an action.
    EXPECT_EQ(WmcLogLines::count("_get_action_bystr: unexpected format for ruvane provision request string opcode"),
              2);
    // An unknown key with a value is passed over without a message.
    EXPECT_EQ(WmcLogLines::count("colour"), 0);
    EXPECT_EQ(wmc_string_to_reqlink(nullptr), nullptr);

    // A step without actions is written as a bare comma, which does not read
    // back.
    link_t* empty = build({{{}}});
    EXPECT_EQ(written(empty), "[,]");
    wmc_free_prov_reqlink(empty);
    link_t* none = initLink();
    EXPECT_EQ(written(none), "<none>");
    wmc_free_prov_reqlink(none);
}

TEST(WmcRequest, LongActionTextIsWrittenWhole) {
    // The 5000 characters check that the text buffer grows with the content and that neither
    // direction cuts a name short.
    std::string longName(5000, 'x');
    link_t* link = initLink();
    wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
    wmc_prov_step_t* step = wmc_create_prov_step();
    wmc_prov_step_addaction(step, wmc_create_prov_action(0, 4, longName.c_str(), 1, 1, 1, "m", "h", 0));
    wmc_prov_subrequest_addstep(sub, step, 1);
    inLink(link, sub);
    std::string text = written(link);
    EXPECT_NE(text.find("template=" + longName + ":host=h:"), std::string::npos);
    // The expected ending is exactly 20 characters long: it closes the last field, the action, the
    // step and the sub-request.
    EXPECT_EQ(text.substr(text.size() - 20), ":chkpntfilename=:;,]");
    link_t* back = wmc_string_to_reqlink(text.c_str());
    EXPECT_EQ(written(back), text);
    wmc_free_prov_reqlink(link);
    wmc_free_prov_reqlink(back);
}

TEST(WmcRequest, CopiesRequestsAndLastCode) {
    wmc_prov_action_t* r = wmc_create_restartvm_prov_action("vm1", "hv1", "/ck/file");
    // The comma expression frees the old string before the new one is stored. With hv2 in the
    // source, the empty sourcehv in the copy shows that the field is not carried over.
    r->sourcehv = (free(r->sourcehv), strdup("hv2"));
    wmc_prov_action_t* c = nullptr;
    ASSERT_EQ(wmc_copy_prov_action(r, &c), 0);
    EXPECT_EQ(c->opcode, PROV_REQ_RESTARTVM);
    EXPECT_STREQ(c->machid, "vm1");
    // The checkpoint file isn't copied either, although the source was created with one.
    EXPECT_STREQ(c->chkpntfilename, "");
    EXPECT_STREQ(c->sourcehv, "");
    EXPECT_EQ(wmc_copy_prov_action(nullptr, &c), -1);
    wmc_free_prov_action(r);
    wmc_free_prov_action(c);

    EXPECT_EQ(wmc_create_prov_request(nullptr, "h", "w", nullptr), nullptr);
    wmc_prov_request_t* req = wmc_create_prov_request("me", nullptr, "job1", nullptr);
    // A request without sub-requests has no code to report, hence -1.
    EXPECT_EQ(wmc_prov_get_last_reqcode(req), -1);
    // The sub-request with the empty step has no code to offer and is skipped. In the other the
    // last step is {7, 3}, where front insertion leaves 3 as the first action.
    link_t* link = build({{{2}, {7, 3}}, {{}}});
    for (void* s = popLink(link); s != nullptr; s = popLink(link))
        wmc_prov_request_addsubrequest(req, static_cast<wmc_prov_subrequest_t*>(s));
    // Popping has passed the sub-requests to req, so just the empty link is released here.
    finLink(link);
    // The first sub-request whose last step has actions, its first action.
    EXPECT_EQ(wmc_prov_get_last_reqcode(req), 3);
    wmc_free_prov_request(req);
}

TEST(WmcRequest, ResultsAndDumps) {
    WmcLogLines log;
    // Allocated with calloc, and its strings with strdup, because wmc_freeup_prov_result releases
    // them.
    auto* src = static_cast<wmc_prov_result_t*>(calloc(1, sizeof(wmc_prov_result_t)));
    src->reqID = strdup("42");
    src->flags = 6;
    src->prstate = 1;
    src->errCode = 3;
    src->machines = initLink();
    inLink(src->machines, strdup("2#vm1"));
    inLink(src->machines, strdup("4#vm2"));
    src->numTargetHosts = 1;
    src->targetHosts = static_cast<char**>(calloc(1, sizeof(char*)));
    src->targetHosts[0] = strdup("vm1.example");
    auto* dst = static_cast<wmc_prov_result_t*>(calloc(1, sizeof(wmc_prov_result_t)));
    ASSERT_EQ(wmc_copy_prov_result(dst, src), 0);
    EXPECT_STREQ(dst->reqID, "42");
    // A null workinfo becomes an empty string in the copy while a null errMessage stays null; the
    // flags and the target hosts are left out.
    EXPECT_STREQ(dst->workinfo, "");
    EXPECT_EQ(dst->errMessage, nullptr);
    EXPECT_EQ(dst->flags, 0);
    EXPECT_EQ(dst->numTargetHosts, 0);
    EXPECT_EQ(dst->prstate, 1);
    EXPECT_EQ(dst->errCode, 3);
    ASSERT_NE(dst->machines, nullptr);
    // Front insertion had made 4#vm2 the first entry of the source, so the copy's list runs the
    // other way round.
    EXPECT_STREQ(static_cast<char*>(visitLink(dst->machines)), "2#vm1");
    EXPECT_EQ(wmc_copy_prov_result(nullptr, src), -1);

    wmc_dump_prov_result(src, LOG_DEBUG, nullptr);
    EXPECT_EQ(WmcLogLines::count("wmc_dump_prov_result: provisioning result <42> prstate <1>  workinfo <null> finished "
                                 "<> errMessage <>"),
              1)
        << WmcLogLines::text();
    EXPECT_EQ(WmcLogLines::count("wmc_dump_prov_result:       Host (4#vm2)"), 1);
    wmc_freeup_prov_result(src);
    wmc_freeup_prov_result(dst);

    link_t* link = wmc_string_to_reqlink("[opcode=14:mtype=4:num=3:machid=vm1:flags=2:chkpntfilename=/c:;,]");
    // The request takes over the link: it can still be walked below, but freeing the request at
    // the end releases it too.
    wmc_prov_request_t* req = wmc_create_prov_request("me", nullptr, "job1", link);
    // The check below compares the complete list of lines, so anything logged while reading the
    // text has to go first.
    WmcLogLines::clear();
    wmc_dump_prov_request(req, LOG_DEBUG, nullptr);
    // The last argument becomes the prefix of the line, which is how the direct call differs from
    // the one made through the request.
    _wmc_dump_prov_action(static_cast<wmc_prov_action_t*>(visitLink(
                              reinterpret_cast<wmc_prov_step_t*>(listGetFrontEntry(
                                  static_cast<wmc_prov_subrequest_t*>(visitLink(link))->steps))
                                  ->actions)),
                          LOG_DEBUG, "wmc_dump_actionInfo");
    EXPECT_EQ(WmcLogLines::lines(),
              (std::vector<std::string>{
                  "wmc_dump_prov_request: ruvane request: who <me> hint <> workinfo <job1> numsubreq <1>",
                  "wmc_dump_prov_subrequest: sub request contains 1 steps",
                  "wmc_dump_prov_subrequest: step action list contains <1> actions",
                  "wmc_dump_prov_subrequest:       opcode <PROV_REQ_CHECKPOINTVM> mtype <4> num <3> template <> "
                  "memory <0> vcpus <0> host <> machid <vm1> flags <0x2> chkpntfilename </c>",
                  "wmc_dump_actionInfo:       opcode <PROV_REQ_CHECKPOINTVM> mtype <4> num <1> template <> memory "
                  "<0> vcpus <0> host <> machid <vm1> flags <0x2> chkpntfilename </c>",
              }));
    wmc_free_prov_request(req);
}

}  // namespace
}  // namespace dok::test
