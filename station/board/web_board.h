// The web board: the station serves one page that shows every handset slot of a run or of a shift
// on the line live (over Server-Sent Events), the finished runs' steps, measurements and
// pictures, the plan's yield from the history, and takes the answers to confirmation questions
// from the page when they carry the board's token. The line's board (`board --db`) shows only the
// yield of every station from the line database, and takes no answers at all.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/plan/run_observer.h"
#include "station/results/record.h"

namespace httplib {
class Server;
}

namespace station {

constexpr const char* BOARD_DEFAULT_HOST = "127.0.0.1";  // only this PC, unless another is given
constexpr const char* BOARD_BY = "the operator on the board";
constexpr const char* TERMINAL_BY = "the operator at the terminal";

struct BoardAddress {
    std::string host = BOARD_DEFAULT_HOST;
    int port = 0;  // 0: any free port
};
// "[ADDR:]PORT"; false with why when it is not one.
bool parseBoardAddress(const std::string& text, BoardAddress* out, std::string* why);
// True when a and b are equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

class WebBoard;

// A confirmation question shown on a slot's tile until it is answered or withdrawn (when it goes
// out of scope: answered at the terminal, timed out).
class PageQuestion {
public:
    ~PageQuestion();
    PageQuestion(const PageQuestion&) = delete;
    PageQuestion& operator=(const PageQuestion&) = delete;
    // Readable once the page has answered.
    int fd() const { return fd_; }
    // The page's answer, once there is one.
    std::optional<bool> answer() const;

private:
    friend class WebBoard;
    PageQuestion(WebBoard& board, size_t slot, long id, int fd) : board_(board), slot_(slot), id_(id), fd_(fd) {}
    WebBoard& board_;
    size_t slot_;
    long id_;
    int fd_;
};

class WebBoard {
public:
    // plan: the plan's name; historyDb: the station history the yield panel reads ("" for none).
    WebBoard(std::string plan, std::string historyDb);
    // The line's board: no slots, no answers; the yield panel of every plan and station of the
    // line, the steps that fail most and the last runs, read from the line database (read only).
    static std::unique_ptr<WebBoard> lineResults(std::string lineDbUrl);
    ~WebBoard();
    WebBoard(const WebBoard&) = delete;
    WebBoard& operator=(const WebBoard&) = delete;

    // Starts serving; false with why when the address cannot be had.
    bool start(const BoardAddress& at, std::string* why);
    void stop();
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    // The page's address with the token (none on the line's board), to open in a browser.
    std::string url() const;
    bool readOnly() const { return !lineDb_.empty(); }

    // The run's slots, by identity; each runs `steps` steps.
    void setSlots(const std::vector<std::string>& identities, size_t steps);
    // A shift on the line: slot i (the board grows to hold it) shows a new handset, afresh.
    void openSlot(size_t slot, const std::string& label, const std::string& handset, const std::string& identity);
    void setIdentity(size_t slot, const std::string& identity);
    // Its run is over and it waits to be unplugged; what the tile says meanwhile.
    void waitForUnplug(size_t slot, const std::string& text);
    // The handset went: the slot waits for the next one.
    void freeSlot(size_t slot);
    // What slot i's handset does, for the runner.
    RunObserver& observer(size_t slot);
    // Shows the question on slot i's tile until the returned question is gone.
    std::unique_ptr<PageQuestion> ask(size_t slot, const std::string& question);
    // Reads the yield panel from the history (or the line database) again.
    void refreshYield();

    // What the page's live updates carry, as JSON (also at /api/state).
    nlohmann::json state() const;
    // An answer from the page; the HTTP status it gets (200, 403 without the token, ...).
    int answerFromPage(const std::string& token, size_t slot, long question, bool yes, std::string* why);

private:
    friend class PageQuestion;
    struct Slot {
        std::string label, handset, waiting;  // a slot of the line: "slot 2", the adb serial, "unplug it ..."
        bool free = false;                    // no handset in it
        std::string identity, current, live, prompt, verdict, question;
        long questionId = 0;
        int questionFd = -1;
        std::optional<bool> answer;
        int done = 0, failed = 0;
        std::unique_ptr<RunObserver> observer;
        std::unique_ptr<RunResult> run;  // once it is over
    };
    class SlotObserver;

    std::string plan_, historyDb_, lineDb_, token_;
    int port_ = 0;
    std::string host_;
    size_t steps_ = 0;
    mutable std::mutex lock_;
    // One yield refresh at a time, from its read to its publishing: two slots that end together
    // each refresh after writing their run, and the one that read the history first must not
    // publish last (the panel would then miss the other's run until the next refresh).
    std::mutex refreshLock_;
    std::condition_variable changed_;
    unsigned long version_ = 0;
    bool stopping_ = false;
    int clients_ = 0;
    long nextQuestion_ = 1;
    std::vector<Slot> slots_;
    nlohmann::json yield_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serving_;
    std::atomic<bool> listenEnded_{false};  // the serving thread has left the listen loop

    void touchLocked() {
        ++version_;
        changed_.notify_all();
    }
    nlohmann::json stateLocked() const;
    Slot& slotLocked(size_t slot);       // grown to hold it, free slots before it
    Slot& freshSlotLocked(size_t slot);  // and afresh, its label and observer kept
    void withdraw(size_t slot, long id);
    std::optional<bool> answerOf(size_t slot, long id) const;
    void routes();
};

}  // namespace station
