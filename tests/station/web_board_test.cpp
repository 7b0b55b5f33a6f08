// The web board over real HTTP on loopback: its address option, the token that answering needs,
// questions answered on the page or at the terminal (whichever first), the live state as JSON
// text, and a finished run's steps and files.
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "station/board/page.h"
#include "station/board/web_board.h"
#include "station/console/operator_desk.h"
#include "station/results/history.h"
#include "tests/support/temp_dir.h"
#include "tests/support/pipe.h"

using namespace station;

namespace {

// A bare port gets the loopback host, port 0 is accepted, and an IPv6 host loses its brackets:
// "[::1]:81" gives "::1" and 81. A colon with nothing on one side of it is refused, as are
// trailing letters and a port above 65535. The refusal must show the option's form, so that the
// operator sees what to type.
TEST(WebBoard, AddressesAreReadOrRefusedClearly) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080}, {"0", true, "127.0.0.1", 0},        {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"[::1]:81", true, "::1", 81},      {"", false, "", 0},                 {":80", false, "", 0},
        {"x", false, "", 0},                {"70000", false, "", 0},            {"-1", false, "", 0},
        {"80a", false, "", 0},              {"127.0.0.1:", false, "", 0},
    };
    for (const auto& c : cases) {
        BoardAddress a;
        std::string why;
        ASSERT_EQ(parseBoardAddress(c.text, &a, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        } else {
            EXPECT_NE(why.find("--board [ADDR:]PORT"), std::string::npos) << c.text;
        }
    }
}

// A common prefix is not enough in either direction, and two empty strings are equal. The last
// case holds four bytes with a NUL in the middle: a comparison that stopped at the NUL, as C
// string functions do, would see "ab" on both sides and wrongly match.
TEST(WebBoard, SecretsCompareWhole) {
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_TRUE(sameSecret("", ""));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("", "a"));
    EXPECT_FALSE(sameSecret(std::string("ab\0c", 4), "ab"));
}

// Asks without waiting, as the timeout is 0. A hang-up or an error on the descriptor counts as
// well, since poll reports those whatever events were asked for.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Starts a real server on a free loopback port for each test and talks to it as the page would.
// The port is known only after start, which is why the client is made in SetUp and not as a plain
// member. The client is declared after the board, so it is destroyed first, while the server still
// exists.
class WebBoardHttp : public ::testing::Test {
protected:
    void SetUp() override {
        BoardAddress at;  // 127.0.0.1, any free port
        std::string why;
        ASSERT_TRUE(board_.start(at, &why)) << why;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", board_.port());
        // The second identity carries markup and a byte that is not UTF-8. By default nlohmann's
        // dump throws on such a byte, so the board has to turn it into plain text before it can
        // send any state.
        board_.setSlots({"A1", "<img src=x onerror=alert(1)>\xff"}, 3);
    }
    // An empty token leaves the header out altogether, so that case tests a missing token and not
    // an empty one.
    httplib::Result answer(const std::string& token, const nlohmann::json& body) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("X-Board-Token", token);
        return client_->Post("/api/answer", h, body.dump(), "application/json");
    }
    // ASSERT macros need a void function, so a failed request is noted with EXPECT and a null
    // value is returned in place of parsing a body that is not there.
    nlohmann::json state() {
        auto r = client_->Get("/api/state");
        EXPECT_TRUE(r && r->status == 200);
        return r ? nlohmann::json::parse(r->body) : nlohmann::json();
    }
    WebBoard board_{"plan", ""};
    std::unique_ptr<httplib::Client> client_;
};

// The question is asked through the board itself and answered over HTTP. The id is read back from
// the public state, as the page has to do, and is then used for both the refused bodies and the
// good one.
TEST_F(WebBoardHttp, AnsweringNeedsTheTokenAndAnOpenQuestion) {
    EXPECT_EQ(board_.token().size(), 32u);
    EXPECT_NE(board_.url().find("http://127.0.0.1:" + std::to_string(board_.port()) + "/?token=" + board_.token()),
              std::string::npos);
    auto q = board_.ask(1, "Is the lamp lit?");
    ASSERT_TRUE(q);
    nlohmann::json s = state();
    ASSERT_EQ(s["slots"][1]["question"]["text"], "Is the lamp lit?");
    long id = s["slots"][1]["question"]["id"];
    nlohmann::json yes = {{"slot", 1}, {"question", id}, {"answer", "yes"}};
    // This has the token's full length, while a later case is the real token less its first
    // character, so both the content and the length of a token are tried.
    std::string wrong(board_.token().size(), '0');
    struct Refused {
        std::string token;
        nlohmann::json body;
        int status;
    } refused[] = {
        {"", yes, 403},
        {wrong, yes, 403},
        {board_.token().substr(1), yes, 403},
        {board_.token(), {{"slot", 1}, {"question", id + 1}, {"answer", "yes"}}, 409},
        {board_.token(), {{"slot", 0}, {"question", id}, {"answer", "yes"}}, 409},
        {board_.token(), {{"slot", 7}, {"question", id}, {"answer", "yes"}}, 404},
        {board_.token(), {{"slot", 1}, {"question", id}, {"answer", "maybe"}}, 400},
        {board_.token(), {{"slot", -1}, {"question", id}, {"answer", "yes"}}, 400},
    };
    // The status tells the cause: 403 for the token, 409 for a question that is not the one open
    // on that slot, 404 for a slot that does not exist and 400 for a malformed value. After each
    // refusal the question must still be open and its descriptor quiet, or a refused request would
    // end the operator's wait.
    for (const auto& r : refused) {
        auto res = answer(r.token, r.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << r.body.dump() << " token " << r.token;
        EXPECT_FALSE(q->answer());
        EXPECT_FALSE(readable(q->fd()));
    }
    auto ok = answer(board_.token(), yes);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The descriptor becomes readable together with the answer, so a waiting caller can poll it
    // alongside other input.
    EXPECT_TRUE(readable(q->fd()));
    EXPECT_EQ(q->answer(), std::optional<bool>(true));
    EXPECT_EQ(answer(board_.token(), yes)->status, 409);  // answered once, by the first
    // The answered question leaves the tile at once, although q still holds it. Dropping q
    // afterwards changes nothing for a late answer: it gets 409 both before and after.
    EXPECT_FALSE(state()["slots"][1].contains("question"));
    q.reset();
    EXPECT_EQ(answer(board_.token(), yes)->status, 409);
}

TEST_F(WebBoardHttp, TextsFromOutsideGoOutAsJsonStringsAndThePageLoadsNothingElse) {
    nlohmann::json s = state();
    EXPECT_EQ(s["slots"][1]["identity"], "<img src=x onerror=alert(1)>\\xff");
    // The stream has no end to wait for, so the receiver returns false after one event. httplib
    // then reports the request as cancelled, which is why the result is not checked. The first 6
    // characters, "data: ", are cut off before parsing.
    auto events = client_->Get("/events", [&](const char* data, size_t n) {
        std::string chunk(data, n);
        EXPECT_EQ(chunk.rfind("data: ", 0), 0u);
        EXPECT_EQ(nlohmann::json::parse(chunk.substr(6))["slots"][1]["identity"], s["slots"][1]["identity"]);
        return false;  // one event is enough
    });
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    // The sources are searched as text. An absolute address would contain "://", and the two names
    // are the DOM calls that would parse an identity such as the one above as markup.
    for (const char* body : {boardPageHtml(), boardPageScript(), boardPageStyle()}) {
        std::string b = body;
        EXPECT_EQ(b.find("://"), std::string::npos) << "the page must not load from the network";
        EXPECT_EQ(b.find("innerHTML"), std::string::npos);
        EXPECT_EQ(b.find("insertAdjacentHTML"), std::string::npos);
    }
}

// The run is fed in through slot 0's observer in the runner's order, steps first and then the
// whole result. Until runDone the run's address answers 404; afterwards the tile shows the counts
// and the verdict, and the run's JSON lists its files with the addresses to fetch them from.
TEST_F(WebBoardHttp, AFinishedRunShowsItsStepsAndFiles) {
    RunResult run;
    run.identity = "A1";
    run.verdict = Verdict::Failed;
    GroupResult g;
    g.name = "audio";
    StepResult st;
    st.group = "audio";
    st.name = "tone";
    st.verdict = Verdict::Failed;
    st.reason = "level -3 dBFS above the limit";
    st.answered = true;
    st.value = {{"level", -3}};
    st.units = {{"level", "dBFS"}};
    // The PNG signature is given with its length of 8 and includes CR LF and a control byte, so
    // the body comparison below would catch any text conversion on the way.
    st.files = {{"spectrum.png", std::string("\x89PNG\r\n\x1a\n", 8), false}, {"capture.wav", "RIFF", false}};
    g.steps.push_back(st);
    run.groups.push_back(g);
    EXPECT_EQ(client_->Get("/api/run/0")->status, 404);  // not over yet
    board_.observer(0).stepDone(st, "[audio] tone: FAILED");
    board_.observer(0).runDone(run);
    nlohmann::json s = state()["slots"][0];
    EXPECT_EQ(s["verdict"], "failed");
    EXPECT_EQ(s["done"], 1);
    EXPECT_EQ(s["failed"], 1);
    auto r = client_->Get("/api/run/0");
    ASSERT_TRUE(r && r->status == 200);
    nlohmann::json j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["groups"][0]["steps"][0]["units"]["level"], "dBFS");
    EXPECT_EQ(j["groups"][0]["steps"][0]["reason"], "level -3 dBFS above the limit");
    ASSERT_EQ(j["board_files"].size(), 2u);
    auto png = client_->Get(j["board_files"][0]["url"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(png->body, st.files[0].bytes);
    auto wav = client_->Get(j["board_files"][1]["url"].get<std::string>());
    // A file that is not shown as an image goes out as a plain download: the attachment
    // disposition makes a browser save it instead of opening it in the board's own origin.
    EXPECT_EQ(wav->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_NE(wav->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    // The run has two files and one step, and only slot 0 has finished, so the 2, the 5 and the 1
    // in turn point at nothing.
    EXPECT_EQ(client_->Get("/api/file/0/0/2")->status, 404);
    EXPECT_EQ(client_->Get("/api/file/0/5/0")->status, 404);
    EXPECT_EQ(client_->Get("/api/file/1/0/0")->status, 404);
}

// A shift's slots: the board grows to the slot a handset takes, a reused slot starts afresh, and
// the runner's observer of a slot stays the one it was given.
TEST(WebBoard, ALineSlotIsOpenedWaitsForItsUnplugAndIsFreedForTheNext) {
    WebBoard board("plan", "");
    // The board starts without slots. Opening slot 1 makes it two long, and slot 0, which nobody
    // opened, shows as free.
    board.setSlots({}, 2);
    board.openSlot(1, "slot 2", "127.0.0.1:5555", "127.0.0.1:5555");
    nlohmann::json slots = board.state()["slots"];
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["free"], true);
    EXPECT_EQ(slots[1]["label"], "slot 2");
    // The reference is kept across the free and the reopening below. The address check at the end
    // holds the board to that: a runner that still had the old observer would otherwise write to a
    // dead object.
    RunObserver& seen = board.observer(1);
    board.setIdentity(1, "VX0101");
    StepResult step;
    step.verdict = Verdict::Failed;
    step.required = true;
    seen.stepDone(step, "[core] lamp: FAILED");
    // The note comes after the step's line and replaces it as the tile's live text, while the step
    // still counts as done and failed.
    seen.note("handset 127.0.0.1:5555 disconnected");
    RunResult run;
    run.verdict = Verdict::Failed;
    seen.runDone(run);
    board.waitForUnplug(1, "unplug it for the next one");
    nlohmann::json tile = board.state()["slots"][1];
    // The slot number is taken out and the rest is compared as a whole, so a field added to the
    // tile must be added here too.
    tile.erase("slot");
    EXPECT_EQ(tile, (nlohmann::json{{"label", "slot 2"}, {"handset", "127.0.0.1:5555"}, {"free", false},
                                    {"waiting", "unplug it for the next one"}, {"identity", "VX0101"}, {"done", 1},
                                    {"steps", 2}, {"failed", 1}, {"current", ""},
                                    {"live", "handset 127.0.0.1:5555 disconnected"}, {"prompt", ""},
                                    {"verdict", "failed"}}));
    board.freeSlot(1);
    tile = board.state()["slots"][1];
    EXPECT_EQ(tile["free"], true);
    EXPECT_EQ(tile["label"], "slot 2");
    EXPECT_EQ(tile["identity"], "");
    board.openSlot(1, "slot 2", "127.0.0.1:5556", "127.0.0.1:5556");
    EXPECT_EQ(&board.observer(1), &seen);
    tile = board.state()["slots"][1];
    EXPECT_EQ(tile["done"], 0);
    EXPECT_EQ(tile["verdict"], "");
    EXPECT_EQ(tile["waiting"], "");
}

// The line's results board takes no answer, whatever token it is given.
TEST(WebBoard, TheLinesResultsBoardAnswersNothing) {
    // libpq takes a host that starts with a slash as a socket directory. This one does not exist,
    // so connecting fails without any server, and the failure has to show up as the yield's error
    // text in the state.
    auto board = WebBoard::lineResults("postgresql://nobody@/none?host=/nonexistent");
    EXPECT_TRUE(board->readOnly());
    std::string why;
    // The board's own token is used, so the 403 comes from the board being read-only and not from
    // a wrong token.
    EXPECT_EQ(board->answerFromPage(board->token(), 0, 1, true, &why), 403);
    EXPECT_EQ(why, "this board only shows the line's results: it answers no questions");
    nlohmann::json s = board->state();
    EXPECT_EQ(s["read_only"], true);
    EXPECT_NE(s["yield"]["error"].get<std::string>().find("cannot be used"), std::string::npos) << s.dump();
}

// The yield panel counts today's handsets of the plan only: not yesterday's, not another plan's.
TEST(WebBoard, TheYieldPanelIsTodaysFirstPassYield) {
    TempDir dir("board-yield");
    std::string db = dir.path() + "/history.sqlite";
    std::time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // With -1, mktime works out for itself whether daylight saving applied at midnight. Keeping
    // the present hour's flag could shift the result by an hour on the day the clocks change.
    tm.tm_isdst = -1;
    long long midnight = static_cast<long long>(std::mktime(&tm));
    // Today plan p has A, which passed, and B, which failed and then passed: two handsets, one
    // passed first time, one failure of the step. B's second run does not mend its first. C ran a
    // minute before midnight and D under another plan, so neither counts.
    struct Run {
        const char* plan;
        const char* identity;
        Verdict verdict;
        long long started;
    } runs[] = {
        {"p", "A", Verdict::Passed, now},          {"p", "B", Verdict::Failed, now},
        {"p", "B", Verdict::Passed, now},          {"p", "C", Verdict::Failed, midnight - 60},
        {"other", "D", Verdict::Failed, now},
    };
    int n = 0;
    for (const auto& r : runs) {
        RunResult run;
        // As the runner records them: each run its own id, all of one plan content.
        run.runId = "run-" + std::to_string(++n);
        // D's run gets the same hash as the others, so it is the plan's name that has to keep it
        // out.
        run.planHash = "content-1";
        run.plan = r.plan;
        run.identity = r.identity;
        run.verdict = r.verdict;
        run.startedEpoch = r.started;
        GroupResult g;
        g.name = "g";
        StepResult st;
        st.group = "g";
        st.name = "s";
        st.verdict = r.verdict;
        g.steps.push_back(st);
        run.groups.push_back(g);
        std::string why;
        ASSERT_TRUE(recordRun(db, run, "", &why)) << why;
    }
    WebBoard board("p", db);
    ASSERT_EQ(board.state()["yield"]["plans"].size(), 1u) << board.state()["yield"].dump();
    nlohmann::json y = board.state()["yield"]["plans"][0];
    EXPECT_EQ(y["handsets"], 2);
    EXPECT_EQ(y["passed_first_time"], 1);
    ASSERT_EQ(y["failing_steps"].size(), 1u);
    EXPECT_EQ(y["failing_steps"][0]["failures"], 1);
    EXPECT_EQ(WebBoard("p", "").state()["yield"]["plans"], nlohmann::json::array());  // no history yet: no figures
    EXPECT_EQ(WebBoard("new plan", db).state()["yield"]["plans"], nlohmann::json::array());  // nor a first run
}

// Answers the first question that shows on slot's tile, from the page.
std::thread answerOnPage(WebBoard& b, size_t slot, bool yes) {
    return std::thread([&b, slot, yes] {
        // Looks up to 500 times, 10 ms apart, so it gives up after about 5 seconds and fails the
        // test instead of hanging it. The thread holds the board by reference, so the caller must
        // join it before the board goes away.
        for (int i = 0; i < 500; ++i) {
            nlohmann::json s = b.state()["slots"][slot];
            if (s.contains("question")) {
                std::string why;
                EXPECT_EQ(b.answerFromPage(b.token(), slot, s["question"]["id"], yes, &why), 200) << why;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no question on the tile";
    });
}

// Runs the same question through four set-ups of one desk and checks who is recorded as having
// answered. confirmWith blocks until there is an answer, so page answers come from a second
// thread, while the terminal's answer can be put in the pipe beforehand.
TEST_F(WebBoardHttp, TheFirstAnswerCountsAndTheRecordSaysWhere) {
    TestPipe in;
    FILE* out = std::tmpfile();
    TerminalDesk desk{true, in.fds[0], out, 5000, nullptr};
    // On the page first: the terminal's question is over.
    std::thread page = answerOnPage(board_, 0, false);
    OperatorAnswer a = confirmWith(desk, "", "h1", "Is the lamp lit?", true, &board_, 0);
    page.join();
    EXPECT_TRUE(a.answered);
    EXPECT_FALSE(a.yes);
    EXPECT_EQ(a.by, BOARD_BY);
    // At the terminal first: the tile's question is withdrawn.
    in.write("y\n");
    a = confirmWith(desk, "", "h1", "Is the lamp lit?", true, &board_, 0);
    EXPECT_TRUE(a.answered && a.yes);
    EXPECT_EQ(a.by, TERMINAL_BY);
    EXPECT_FALSE(board_.state()["slots"][0].contains("question"));
    // No terminal: the page alone is asked, the plan's auto answer is not taken.
    desk.ask = false;
    page = answerOnPage(board_, 1, true);
    // The auto answer passed in is no and the page says yes, so a yes can only have come from the
    // page.
    a = confirmWith(desk, "", "h2", "Is the lamp lit?", false, &board_, 1);
    page.join();
    EXPECT_TRUE(a.answered && a.yes);
    EXPECT_EQ(a.by, BOARD_BY);
    // --yes: nobody is asked, on the board neither.
    desk.autoOnly = true;
    a = confirmWith(desk, "", "h2", "Is the lamp lit?", true, &board_, 1);
    EXPECT_EQ(a.by, "the plan's auto answer");
    // The file was just written to, and C requires a flush or a reposition before the same stream
    // is read.
    std::fflush(out);
    std::rewind(out);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    // Only the first two questions reached the terminal. The second prompt has nothing after it,
    // because the typed answer is not echoed to this file.
    EXPECT_EQ(std::string(buf, n),
              "\n[h1] Is the lamp lit? [y/n, 5 s, or on the board] answered on the board: no\n"
              "\n[h1] Is the lamp lit? [y/n, 5 s, or on the board] ");
    std::fclose(out);
}

}  // namespace
