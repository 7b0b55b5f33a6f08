// The web board's state, its HTTP routes and its live updates.
#include "station/board/web_board.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <httplib.h>

#include "station/base/text.h"
#include "station/board/page.h"
#include "station/results/history.h"
#include "station/results/line_db.h"
#include "station/results/report.h"

namespace station {
namespace {

// Keeps the board's picture of the slots and serves it over HTTP. A runner reports through its
// slot's SlotObserver, which changes slots_ under lock_; an /events stream waits on changed_ and
// sends the whole state when version_ differs from the one it last sent. Questions go the other
// way: ask() opens an eventfd, and answerFromPage() stores the page's answer and wakes whoever
// waits on that descriptor. refreshYield() reads the databases outside lock_. start() binds the
// port before it serves, and stop() wakes the streams before it waits for the serving thread.
constexpr size_t TOKEN_BYTES = 16;          // 128 random bits, as hex in the URL
constexpr int MAX_EVENT_CLIENTS = 16;        // pages watching at once; each holds a server thread
constexpr int SERVER_THREADS = MAX_EVENT_CLIENTS + 8;  // and some left for the other requests
constexpr int LISTEN_START_WAIT_MS = 5000;  // the serving thread enters its accept loop at once
constexpr int EVENT_GAP_MS = 100;            // updates are sent at most this often: the runner never waits
constexpr int KEEPALIVE_MS = 15000;          // a comment line so proxies and browsers keep the stream
constexpr size_t MAX_ANSWER_BODY = 1024;
constexpr int YIELD_DAYS = 1;                // the yield panel: today
constexpr int LINE_YIELD_DAYS = 7;           // the line's board: the week, by station and day
constexpr int LINE_LAST_RUNS = 20;           // and its latest runs
constexpr int MAX_PORT = 65535;

// getrandom() may return fewer bytes than asked for or be interrupted, hence the loop. Each byte
// becomes two hex digits, high half first: 0xA7 gives "a7", 32 characters in all.
std::string randomToken() {
    unsigned char b[TOKEN_BYTES];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // no randomness: no board whose token could be guessed
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

void noStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

// jsonText() escapes bytes that are not UTF-8, so a foreign serial or file name cannot make the
// dump throw inside a request.
void sendJson(httplib::Response& res, const nlohmann::json& j, int status = 200) {
    noStore(res);
    res.status = status;
    res.set_content(jsonText(j), "application/json");
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every step of a run in the report's order: the groups' steps, then the teardown.
std::vector<const StepResult*> stepsOf(const RunResult& run) {
    // The pointers lead into run, so the handlers hold lock_ while they use them. A step's
    // position here is also its number in /api/file addresses, so both handlers must list the
    // steps through this function.
    std::vector<const StepResult*> out;
    for (const auto& g : run.groups)
        for (const auto& s : g.steps) out.push_back(&s);
    for (const auto& s : run.teardown) out.push_back(&s);
    return out;
}

bool parseIndex(const std::string& s, size_t* out) {
    // The route's \d+ sets no limit on length; six digits keep v below 1000000, so the sum cannot
    // overflow.
    if (s.empty() || s.size() > 6) return false;
    size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

// Splits at the last colon, so an IPv6 address in brackets keeps its own colons and then loses the
// brackets. "8080" alone is all port and leaves the host at BoardAddress's default. *out is
// written only on success.
bool parseBoardAddress(const std::string& text, BoardAddress* out, std::string* why) {
    BoardAddress a;
    std::string port = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
        if (a.host.empty()) {
            *why = "--board [ADDR:]PORT: the address before ':' is empty (got \"" + text + "\")";
            return false;
        }
    }
    char* end = nullptr;
    // strtol() reports a number out of range through errno and does not clear it on success, so an
    // old value would refuse a good port.
    errno = 0;
    long p = std::strtol(port.c_str(), &end, 10);
    // An empty port needs its own test: strtol() gives 0 with *end at the terminator, which would
    // pass as port 0. "80x" stops at the x and fails on *end.
    if (port.empty() || *end || errno || p < 0 || p > MAX_PORT) {
        *why = "--board [ADDR:]PORT: PORT must be a number from 0 (any free port) to " + std::to_string(MAX_PORT) +
               " (got \"" + text + "\")";
        return false;
    }
    a.port = static_cast<int>(p);
    *out = a;
    return true;
}

bool sameSecret(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever matched so far.
    size_t n = std::max(a.size(), b.size());
    // The loop only adds bits to diff, so a difference in length stays counted even where the
    // longer text ends in zero bytes, which match the padding.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// One slot's observer: the runner's calls become the tile's state, and nothing more is done on
// the runner's thread than a copy under the lock.
class WebBoard::SlotObserver : public RunObserver {
public:
    // Holds the slot's index, not a pointer to it, because slots_ can grow; the calls look the
    // slot up anew under the lock.
    SlotObserver(WebBoard& b, size_t i) : b_(b), i_(i) {}
    void stepStarted(const std::string& label, const std::string& prompt) override {
        // liveLine() takes lock_ itself; holding it here as well would deadlock, as std::mutex is
        // not recursive.
        liveLine(label, prompt, "running");
    }
    void note(const std::string& text) override {
        std::lock_guard<std::mutex> hold(b_.lock_);
        b_.slots_[i_].live = text;
        b_.touchLocked();
    }
    void liveLine(const std::string& label, const std::string& prompt, const std::string& state) override {
        std::lock_guard<std::mutex> hold(b_.lock_);
        Slot& s = b_.slots_[i_];
        s.current = label;
        s.prompt = prompt;
        s.live = state;
        b_.touchLocked();
    }
    void stepDone(const StepResult& step, const std::string& line) override {
        std::lock_guard<std::mutex> hold(b_.lock_);
        Slot& s = b_.slots_[i_];
        ++s.done;
        // Skipped steps and steps that are not required count as done but never as failed: from 4
        // done and 1 failed, a required step that fails leads to 5 and 2.
        if (step.verdict != Verdict::Passed && step.verdict != Verdict::Skipped && step.required) ++s.failed;
        s.live = line;
        s.prompt.clear();
        b_.touchLocked();
    }
    void runDone(const RunResult& run) override {
        std::lock_guard<std::mutex> hold(b_.lock_);
        Slot& s = b_.slots_[i_];
        // The board keeps its own copy, since pages ask for the run and its files after the runner
        // has moved on. Until it is set, /api/run and /api/file answer 404 for the slot.
        s.run = std::make_unique<RunResult>(run);
        s.verdict = verdictName(run.verdict);
        if (!run.identity.empty()) s.identity = run.identity;  // a scanned label, say
        s.current.clear();
        s.prompt.clear();
        b_.touchLocked();
    }

private:
    WebBoard& b_;
    size_t i_;
};

PageQuestion::~PageQuestion() {
    // Withdrawing comes first: answerFromPage() writes to the descriptor under lock_ as long as
    // the slot names it. Closed earlier, its number could already belong to another file when the
    // answer arrives.
    board_.withdraw(slot_, id_);
    ::close(fd_);
}

std::optional<bool> PageQuestion::answer() const { return board_.answerOf(slot_, id_); }

WebBoard::WebBoard(std::string plan, std::string historyDb)
    : plan_(std::move(plan)), historyDb_(std::move(historyDb)), token_(randomToken()) {
    refreshYield();
}

std::unique_ptr<WebBoard> WebBoard::lineResults(std::string lineDbUrl) {
    auto b = std::unique_ptr<WebBoard>(new WebBoard("", ""));
    b->lineDb_ = std::move(lineDbUrl);
    b->token_.clear();
    // The constructor's refresh ran before lineDb_ was set, so the panel is read again, now from
    // the line database.
    b->refreshYield();
    return b;
}

WebBoard::~WebBoard() { stop(); }

void WebBoard::setSlots(const std::vector<std::string>& identities, size_t steps) {
    std::lock_guard<std::mutex> hold(lock_);
    steps_ = steps;
    // This destroys the observers, so references handed out by observer() before this call are no
    // longer valid.
    slots_.clear();
    slots_.resize(identities.size());
    for (size_t i = 0; i < identities.size(); ++i) {
        slots_[i].identity = identities[i];
        slots_[i].observer = std::make_unique<SlotObserver>(*this, i);
    }
    touchLocked();
}

WebBoard::Slot& WebBoard::slotLocked(size_t slot) {
    // Slots in between are made too: asking an empty board for slot 3 creates 0 to 3, all free,
    // each with an observer for its own index.
    while (slots_.size() <= slot) {
        slots_.emplace_back();
        slots_.back().free = true;
        slots_.back().observer = std::make_unique<SlotObserver>(*this, slots_.size() - 1);
    }
    return slots_[slot];
}

// Clears a slot for the next handset but keeps its label and observer. A question still open is
// forgotten too: its PageQuestion no longer finds its id here, so answer() returns nothing and
// withdraw() changes nothing.
WebBoard::Slot& WebBoard::freshSlotLocked(size_t slot) {
    Slot& s = slotLocked(slot);
    // The observer stays: the runner of the slot's last handset may still hold it.
    std::unique_ptr<RunObserver> observer = std::move(s.observer);
    std::string label = s.label;
    s = Slot();
    s.observer = std::move(observer);
    s.label = label;
    return s;
}

void WebBoard::openSlot(size_t slot, const std::string& label, const std::string& handset, const std::string& identity) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& s = freshSlotLocked(slot);
    s.label = label;
    s.handset = handset;
    s.identity = identity;
    touchLocked();
}

void WebBoard::setIdentity(size_t slot, const std::string& identity) {
    std::lock_guard<std::mutex> hold(lock_);
    slotLocked(slot).identity = identity;
    touchLocked();
}

void WebBoard::waitForUnplug(size_t slot, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    slotLocked(slot).waiting = text;
    touchLocked();
}

void WebBoard::freeSlot(size_t slot) {
    std::lock_guard<std::mutex> hold(lock_);
    freshSlotLocked(slot).free = true;
    touchLocked();
}

RunObserver& WebBoard::observer(size_t slot) {
    std::lock_guard<std::mutex> hold(lock_);
    // The reference is used after the lock is released; it stays good because freshSlotLocked()
    // carries the same observer over. at() throws for a slot that does not exist, where
    // slotLocked() would create it.
    return *slots_.at(slot).observer;
}

// Returns null when no eventfd can be made, so callers must check. The PageQuestion owns the
// descriptor and closes it; the slot only notes its number. A new question replaces one still open
// in the slot.
std::unique_ptr<PageQuestion> WebBoard::ask(size_t slot, const std::string& question) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    Slot& s = slots_.at(slot);
    s.question = question;
    s.questionId = nextQuestion_++;
    s.questionFd = fd;
    s.answer.reset();
    touchLocked();
    return std::unique_ptr<PageQuestion>(new PageQuestion(*this, slot, s.questionId, fd));
}

void WebBoard::withdraw(size_t slot, long id) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& s = slots_.at(slot);
    // A newer question may stand in the slot by now, and the end of an older one must not wipe it.
    if (s.questionId != id) return;
    s.question.clear();
    s.questionId = 0;
    s.questionFd = -1;
    touchLocked();
}

std::optional<bool> WebBoard::answerOf(size_t slot, long id) const {
    std::lock_guard<std::mutex> hold(lock_);
    const Slot& s = slots_.at(slot);
    return s.questionId == id ? s.answer : std::nullopt;
}

// Returns the HTTP status to send, with *why filled in for all but 200. The read-only and token
// checks come before a slot is looked at.
int WebBoard::answerFromPage(const std::string& token, size_t slot, long question, bool yes, std::string* why) {
    if (readOnly()) {
        *why = "this board only shows the line's results: it answers no questions";
        return 403;
    }
    if (!sameSecret(token, token_)) {
        *why = "answering needs the board's token (it is in the address the station printed)";
        return 403;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (slot >= slots_.size()) {
        *why = "no such slot";
        return 404;
    }
    Slot& s = slots_[slot];
    // The first answer wins: with two pages open, the second click gets 409. The test for 0 keeps
    // a posted id of 0 from matching a slot without a question.
    if (s.questionId == 0 || s.questionId != question || s.answer) {
        *why = "that question is no longer open (answered, or timed out)";
        return 409;
    }
    // Stored before the write and under the same lock, so whoever the descriptor wakes finds the
    // answer in answerOf(). An eventfd takes its value as an 8-byte integer.
    s.answer = yes;
    uint64_t one = 1;
    if (::write(s.questionFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        *why = std::string("cannot pass the answer on: ") + std::strerror(errno);
        s.answer.reset();
        return 500;
    }
    touchLocked();
    return 200;
}

void WebBoard::refreshYield() {
    // Refreshes run one at a time, so an older result cannot overwrite a newer one. The query runs
    // without lock_, so a slow database holds up neither runners nor streams. lock_ is taken
    // second; the opposite order elsewhere could deadlock.
    std::lock_guard<std::mutex> one(refreshLock_);
    nlohmann::json y;
    HistoryQuery q;
    nlohmann::json h;
    std::string why;
    bool read = false;
    if (readOnly()) {
        y["title"] = "the line, the last " + std::to_string(LINE_YIELD_DAYS) + " days";
        q.days = LINE_YIELD_DAYS;
        q.last = LINE_LAST_RUNS;
        read = queryLineDb(lineDb_, q, &h, &why);
    } else {
        y["title"] = "plan " + plan_ + ", today";
        // A history that is missing or cannot be read counts as empty, not as an error, so the
        // panel shows no runs yet.
        if (historyDb_.empty() || ::access(historyDb_.c_str(), R_OK) != 0) {
            h = {{"plans", nlohmann::json::array()}};
            read = true;
        } else {
            q.days = YIELD_DAYS;
            q.last = 0;
            // Today: the day's window ends at the coming local midnight (on a day the clocks
            // change, it starts an hour off midnight).
            std::time_t t = std::time(nullptr);
            struct tm tm;
            localtime_r(&t, &tm);
            // mktime() puts the overflow right: 31 March becomes 32 March 00:00, which it turns
            // into 1 April 00:00. With tm_isdst at -1 it works out summer time for that day
            // itself.
            tm.tm_mday += 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            tm.tm_isdst = -1;
            q.now = static_cast<long long>(std::mktime(&tm));
            read = queryHistory(historyDb_, q, &h, &why);
        }
    }
    if (read) {
        // The run's board: its plan's contents only (a plan changed today has two).
        nlohmann::json plans = nlohmann::json::array();
        for (const auto& p : h.value("plans", nlohmann::json::array()))
            if (readOnly() || p.value("plan", "") == plan_) plans.push_back(p);
        y["plans"] = plans;
        y["last_runs"] = h.value("last_runs", nlohmann::json::array());
    } else {
        y["error"] = why;
    }
    std::lock_guard<std::mutex> hold(lock_);
    yield_ = y;
    touchLocked();
}

nlohmann::json WebBoard::state() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stateLocked();
}

// The caller holds lock_. The event stream needs this form, because state() would lock a second
// time.
nlohmann::json WebBoard::stateLocked() const {
    nlohmann::json slots = nlohmann::json::array();
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        // The page redraws a tile whenever this object's text changes, so a field added here that
        // changes often would also replace the tile's buttons each time.
        nlohmann::json j = {{"slot", i},
                            {"label", s.label},
                            {"handset", s.handset},
                            {"free", s.free},
                            {"waiting", s.waiting},
                            {"identity", s.identity},
                            {"done", s.done},
                            {"steps", steps_},
                            {"failed", s.failed},
                            {"current", s.current},
                            {"live", s.live},
                            {"prompt", s.prompt},
                            {"verdict", s.verdict}};
        // An answered question leaves the state at once, before its PageQuestion is withdrawn, so
        // other open pages drop their buttons.
        if (s.questionId && !s.answer) j["question"] = {{"id", s.questionId}, {"text", s.question}};
        slots.push_back(j);
    }
    return {{"plan", plan_}, {"read_only", readOnly()}, {"slots", slots}, {"yield", yield_}, {"version", version_}};
}

std::string WebBoard::url() const {
    // Only an IPv6 address contains a colon, and it needs brackets to keep its colons apart from
    // the one before the port.
    bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/" +
           (token_.empty() ? "" : "?token=" + token_);
}

void WebBoard::routes() {
    httplib::Server& s = *server_;
    auto page = [](const char* type, const char* body) {
        return [type, body](const httplib::Request&, httplib::Response& res) {
            noStore(res);
            // The page runs its own script and nothing else, whatever a serial or a plan holds.
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                           "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            res.set_content(body, type);
        };
    };
    s.Get("/", page("text/html; charset=utf-8", boardPageHtml()));
    s.Get("/board.js", page("text/javascript; charset=utf-8", boardPageScript()));
    s.Get("/board.css", page("text/css; charset=utf-8", boardPageStyle()));
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) { sendJson(res, state()); });
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Counted under the lock before the stream starts; the last callback below gives the
            // place back. The 503 path returns before both. With 16 streams running, 8 of the 24
            // server threads are left for other requests.
            if (clients_ >= MAX_EVENT_CLIENTS || stopping_) {
                res.status = 503;
                res.set_content("too many pages are watching this board", "text/plain");
                return;
            }
            ++clients_;
        }
        noStore(res);
        // The provider is called again for each event, so what it remembers between calls lives
        // behind shared pointers, one pair per stream.
        auto sent = std::make_shared<unsigned long>(0);
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sent, first](size_t, httplib::DataSink& sink) {
                std::string event;
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    // The first call does not wait: a new page gets the state at once, even if
                    // version_ still equals the 0 that sent starts with.
                    if (!*first)
                        changed_.wait_for(hold, std::chrono::milliseconds(KEEPALIVE_MS),
                                          [&] { return stopping_ || version_ != *sent; });
                    if (stopping_) {
                        sink.done();
                        return true;
                    }
                    if (version_ != *sent || *first) {
                        *sent = version_;
                        // Built under the lock but written after it is released, so a slow page
                        // delays only its own stream. Without indentation the JSON stays on one
                        // line, as a single data line requires; the empty line ends the event.
                        event = "data: " + jsonText(stateLocked()) + "\n\n";
                    } else {
                        event = ": still here\n\n";
                    }
                    *first = false;
                }
                if (!sink.write(event.data(), event.size())) return false;
                // Changes that come in the meantime go out together in the next event.
                std::unique_lock<std::mutex> hold(lock_);
                // Only stopping_ cuts this wait short: if version_ goes from 5 to 9 within the 100
                // ms, one event with version 9 follows.
                changed_.wait_for(hold, std::chrono::milliseconds(EVENT_GAP_MS), [&] { return stopping_; });
                return true;
            },
            [this](bool) {
                std::lock_guard<std::mutex> hold(lock_);
                --clients_;
            });
    });
    s.Post("/api/answer", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, broken JSON gives a discarded value that is_object() refuses. That
        // test must come before body["slot"], which throws on an array or a string; a missing key
        // reads as null and fails its type test. A slot of -1 is not unsigned and gets 400.
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::string why;
        if (req.body.size() > MAX_ANSWER_BODY || !body.is_object() || !body["slot"].is_number_unsigned() ||
            !body["question"].is_number_integer() || !body["answer"].is_string() ||
            (body["answer"] != "yes" && body["answer"] != "no")) {
            sendJson(res, {{"error", "an answer is {\"slot\": N, \"question\": ID, \"answer\": \"yes\"|\"no\"}"}}, 400);
            return;
        }
        int status = answerFromPage(req.get_header_value("X-Board-Token"), body["slot"].get<size_t>(),
                                    body["question"].get<long>(), body["answer"] == "yes", &why);
        sendJson(res, status == 200 ? nlohmann::json{{"ok", true}} : nlohmann::json{{"error", why}}, status);
    });
    s.Get(R"(/api/run/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        size_t i = 0;
        std::lock_guard<std::mutex> hold(lock_);
        // The order matters: i is parsed, then checked against the list, then used. The lock is
        // held to the end because run refers to the slot's own copy, which the next handset
        // replaces.
        if (!parseIndex(req.matches[1], &i) || i >= slots_.size() || !slots_[i].run) {
            sendJson(res, {{"error", "that slot has no finished run"}}, 404);
            return;
        }
        const RunResult& run = *slots_[i].run;
        nlohmann::json j = toJson(run);
        // Where the page fetches each step's files: by position, never by a name from outside.
        nlohmann::json files = nlohmann::json::array();
        auto steps = stepsOf(run);
        // Slot 2, step 5 and its first file give "/api/file/2/5/0"; k counts on through the
        // teardown steps.
        for (size_t k = 0; k < steps.size(); ++k)
            for (size_t f = 0; f < steps[k]->files.size(); ++f)
                files.push_back({{"group", steps[k]->group},
                                 {"step", steps[k]->name},
                                 {"name", steps[k]->files[f].name},
                                 {"picture", endsWith(steps[k]->files[f].name, ".png")},
                                 {"url", "/api/file/" + std::to_string(i) + "/" + std::to_string(k) + "/" +
                                             std::to_string(f)}});
        j["board_files"] = files;
        sendJson(res, j);
    });
    s.Get(R"(/api/file/(\d+)/(\d+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        size_t i = 0, k = 0, f = 0;
        std::lock_guard<std::mutex> hold(lock_);
        if (!parseIndex(req.matches[1], &i) || !parseIndex(req.matches[2], &k) || !parseIndex(req.matches[3], &f) ||
            i >= slots_.size() || !slots_[i].run) {
            res.status = 404;
            return;
        }
        auto steps = stepsOf(*slots_[i].run);
        if (k >= steps.size() || f >= steps[k]->files.size()) {
            res.status = 404;
            return;
        }
        const Artifact& a = steps[k]->files[f];
        noStore(res);
        // The same test sets "picture" in /api/run; the two must agree, or the page would put a
        // download into an image.
        if (endsWith(a.name, ".png")) {
            res.set_content(a.bytes, "image/png");
        } else {
            // Anything else is saved, never shown in the page.
            res.set_header("Content-Disposition", "attachment; filename=\"" + safeName(a.name) + "\"");
            res.set_content(a.bytes, "application/octet-stream");
        }
    });
}

bool WebBoard::start(const BoardAddress& at, std::string* why) {
    server_ = std::make_unique<httplib::Server>();
    server_->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    routes();
    host_ = at.host;
    // Bound here and not in the serving thread, so that a port in use is reported to the caller.
    // For port 0 the system chooses, and the number it gave is what url() shows.
    int port = at.port == 0 ? server_->bind_to_any_port(at.host) : (server_->bind_to_port(at.host, at.port) ? at.port : -1);
    if (port <= 0) {
        *why = "the board cannot listen on " + at.host + ":" + std::to_string(at.port) + " (in use, or not an address of this PC)";
        server_.reset();
        return false;
    }
    port_ = port;
    listenEnded_ = false;
    serving_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    // The server's stop() ends only a server that is already in its accept loop: a board stopped
    // before the thread got there would wait in accept for ever. Start returns once it is there.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LISTEN_START_WAIT_MS);
    while (!server_->is_running() && !listenEnded_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebBoard::stop() {
    // Also covers a board that never started and a second call, such as the destructor's after an
    // explicit stop.
    if (!server_) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Must come before the server stops: a stream may be asleep for up to 15 seconds, and the
        // join below would wait for it.
        stopping_ = true;
        changed_.notify_all();
    }
    server_->stop();
    // The serving thread uses server_ until listen_after_bind() returns, so it is joined before
    // the server is destroyed.
    if (serving_.joinable()) serving_.join();
    server_.reset();
}

}  // namespace station
