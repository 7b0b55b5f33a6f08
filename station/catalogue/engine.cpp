// Runs catalogue entries: request, decode, judge, and polling with Ctrl-C cutting the pauses short.
#include "station/catalogue/engine.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <thread>

#include "station/base/clock.h"
#include "station/base/text.h"
#include "station/handsets/failure_detail.h"

namespace station {
namespace {

constexpr int SETTLE_READ_MS = 10;  // how often a settling verb reads the handset's log again

}  // namespace

bool pauseFor(int ms, InterruptLevel level) {
    struct pollfd p = {interruptFd(level), POLLIN, 0};
    if (p.fd < 0) {
        poll(nullptr, 0, ms);
        return !interrupted(level);
    }
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (interrupted(level)) return false;
        // Rounded up: a pause is never shorter than asked.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        if (poll(&p, 1, static_cast<int>(left)) > 0) return false;
    }
}

namespace {

// A reply longer than its request answers is no answer of the command: the try fails with why,
// before any decoder reads it.
bool refusedTooLong(const CommandSpec& entry, const Request& req, Reply& reply, Outcome* out) {
    out->error = answerTooLong(entry.verb, req, reply);
    if (out->error.empty()) return false;
    out->result = reply.result;
    out->data = std::move(reply.data);
    return true;
}

// Each request of a series in turn until one is answered negatively, and the decode.
Outcome executeSeriesRequests(const CommandSpec& entry, const Args& args, Transport& link, int replyTimeoutMs,
                              AgentLog& log) {
    Outcome out;
    std::vector<Reply> replies;
    log.mark();
    for (const Request& req : entry.series->encode(args)) {
        if (!req.error.empty()) {
            out.error = req.error;
            return out;
        }
        Reply reply;
        std::string why;
        if (!link.connected() || !link.transact(req.cmd, req.payload, replyTimeoutMs, &reply, &why)) {
            out.linkLost = true;
            out.error = why.empty() ? "no connection to the agent" : why;
            return out;
        }
        if (refusedTooLong(entry, req, reply, &out)) return out;  // the series stops; its finish goes out
        replies.push_back(std::move(reply));
        if (replies.back().result < 0) {
            replies.back().agentLines = log.errorsSinceMark();
            replies.back().agentDebug = log.debugSinceMark();
            break;
        }
    }
    Decoded d = entry.series->decode(args, replies);
    out.ok = d.ok;
    if (!replies.empty()) {
        out.result = replies.back().result;
        out.data = replies.back().data;
    }
    out.value = std::move(d.value);
    out.text = std::move(d.text);
    out.files = std::move(d.files);
    out.error = d.ok ? std::string() : d.error.empty() ? "the agent answered " + std::to_string(out.result) : d.error;
    return out;
}

// Waits as the rule says after an answer that passed; false when the log did not show the
// rule's end in time.
bool settle(const SettleRule& rule, AgentLog& log) {
    if (!log.readable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.upToMs));
        return true;
    }
    if (!log.showsSinceMark(rule.when)) return true;
    auto end = Clock::now() + std::chrono::milliseconds(rule.upToMs);
    while (!log.showsSinceMark(rule.until)) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_READ_MS));
    }
    return true;
}

// Sends a series' finishing requests; false with why set when the link failed.
bool finishSeries(const Series& series, const Args& args, Transport& link, int replyTimeoutMs, std::string* why) {
    if (!series.finish) return true;
    for (const Request& req : series.finish(args)) {
        Reply reply;
        if (!link.connected() || !link.transact(req.cmd, req.payload, replyTimeoutMs, &reply, why)) return false;
    }
    return true;
}

// A series: each request in turn until one is answered negatively, then its finish.
Outcome executeSeries(const CommandSpec& entry, const Args& args, Transport& link, int replyTimeoutMs,
                      AgentLog& log) {
    Outcome out = executeSeriesRequests(entry, args, link, replyTimeoutMs, log);
    std::string why;
    if (!out.linkLost && !finishSeries(*entry.series, args, link, replyTimeoutMs, &why)) {
        out.ok = false;
        out.linkLost = true;
        out.error = why.empty() ? "no connection to the agent" : why;
    }
    return out;
}

// One request and its decode; a refusal's decode gets the agent's error lines of the request.
Outcome executeWatched(const CommandSpec& entry, const Args& args, Transport& link, int replyTimeoutMs,
                       AgentLog& log) {
    if (entry.series) return executeSeries(entry, args, link, replyTimeoutMs, log);
    Outcome out;
    Request req = entry.encode(args);
    if (!req.error.empty()) {
        out.error = req.error;
        return out;
    }
    if (req.payload.size() > MAX_PAYLOAD) {
        out.error = "payload of " + std::to_string(req.payload.size()) + " bytes is more than one frame carries (" +
                    std::to_string(MAX_PAYLOAD) + ")";
        return out;
    }
    Reply reply;
    std::string why;
    if (!link.connected()) {
        out.linkLost = true;
        out.error = "no connection to the agent";
        return out;
    }
    log.mark();
    if (!link.transact(req.cmd, req.payload, replyTimeoutMs, &reply, &why)) {
        out.linkLost = true;
        out.error = why;
        return out;
    }
    if (refusedTooLong(entry, req, reply, &out)) return out;
    if (reply.result < 0) {
        reply.agentLines = log.errorsSinceMark();
        reply.agentDebug = log.debugSinceMark();
    }
    Decoded d = entry.decode(args, reply);
    if (d.ok && entry.settle && !settle(*entry.settle, log)) {
        d.ok = false;
        d.error = entry.settle->notReached;
    }
    out.ok = d.ok;
    out.result = reply.result;
    out.data = std::move(reply.data);
    out.value = std::move(d.value);
    out.text = std::move(d.text);
    out.files = std::move(d.files);
    out.error = d.ok ? std::string() : d.error.empty() ? "the agent answered " + std::to_string(out.result) : d.error;
    return out;
}

}  // namespace

Outcome execute(const CommandSpec& entry, const Args& args, Transport& link, int replyTimeoutMs) {
    NoAgentLog none;
    return executeWatched(entry, args, link, replyTimeoutMs, none);
}

RunSettings defaultRunSettings(const CommandSpec& entry, int replyTimeoutMs) {
    RunSettings settings;
    settings.replyTimeoutMs = replyTimeoutMs;
    if (entry.poll) {
        settings.pollEveryMs = entry.poll->everyMs;
        settings.pollUpToMs = entry.poll->upToMs;
    }
    return settings;
}

RunOutcome runEntry(const CommandSpec& entry, const Args& args, Transport& link, const RunSettings& settings) {
    RunOutcome r;
    auto t0 = Clock::now();
    NoAgentLog none;
    AgentLog& log = settings.log ? *settings.log : none;
    for (;;) {
        r.last = executeWatched(entry, args, link, settings.replyTimeoutMs, log);
        ++r.tries;
        Outcome& o = r.last;
        if (entry.poll && !o.linkLost) {
            o.value["polls"] = r.tries;
            o.value["elapsed_ms"] = static_cast<long>(secondsSince(t0) * 1000);
        }
        if (!o.linkLost) r.answer = o;
        bool pass = o.ok;
        if (!pass) r.why = o.error;
        if (pass && entry.poll && !checkLimit(entry.poll->until, o.value, &r.why)) pass = false;
        if (pass && settings.judge && !settings.judge(o, &r.why)) pass = false;
        if (pass) {
            r.passed = true;
            r.why.clear();
            break;
        }
        if (o.linkLost || settings.pollEveryMs <= 0) break;
        double elapsed = secondsSince(t0);
        if (elapsed * 1000.0 + settings.pollEveryMs > settings.pollUpToMs) {
            r.why += " (still failing after " + secondsText(elapsed) + ", " + std::to_string(r.tries) + " tries)";
            break;
        }
        if (settings.onPoll) settings.onPoll("polling " + secondsText(elapsed) + ", try " + std::to_string(r.tries) + ": " + oneLine(r.why));
        if (!pauseFor(settings.pollEveryMs, settings.level)) break;
    }
    r.seconds = secondsSince(t0);
    // The last try's own lines: what the agent said while it failed, whatever judged the failure.
    if (!r.passed) r.why = withAgentLines(r.why, log.errorsSinceMark());
    if (r.passed && entry.poll) {
        char done[64];
        std::snprintf(done, sizeof done, " after %ld s (%d polls)", static_cast<long>(r.seconds), r.tries);
        r.last.text += done;
        r.answer = r.last;
    }
    return r;
}

Outcome runCommand(CommandContext& ctx, const CommandSpec& entry, const Args& args) {
    RunSettings settings = defaultRunSettings(entry, ctx.replyTimeoutMs);
    settings.onPoll = ctx.progress;
    settings.log = ctx.log;
    RunOutcome r = runEntry(entry, args, ctx.link, settings);
    Outcome o = r.last;
    o.ok = r.passed;
    if (!r.passed) o.error = r.why.empty() ? o.error : r.why;
    return o;
}

}  // namespace station
