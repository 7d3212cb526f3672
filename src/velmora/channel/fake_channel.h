#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velmora/channel/channel.h"

namespace velmora::channel {

// Test equipment: records every invoked method and lets the test answer it, in
// any order, and make calls from the native side.
class FakeChannel : public Channel {
public:
    struct Call {
        std::string method;
        Value argument;
        Promise<Reply> reply;
        bool answered = false;
    };

    Future<Reply> invoke(std::string method, Value argument) override {
        calls.push_back(Call{std::move(method), std::move(argument), {}, false});
        auto& call = calls.back();
        auto future = call.reply.future();
        if (auto it = scripted.find(call.method); it != scripted.end()) {
            call.answered = true;
            call.reply.set(it->second);
        }
        return future;
    }

    // Answers every later call of method at once with reply.
    void script(const std::string& method, Reply reply) { scripted[method] = std::move(reply); }
    void scriptValue(const std::string& method, Value v) { script(method, Reply{std::move(v)}); }
    void scriptError(const std::string& method, std::string code) { script(method, errorReply(std::move(code))); }
    static Reply errorReply(std::string code) { return Reply{ErrorReply{std::move(code), "message", Value("details")}}; }
    void setCallHandler(CallHandler h) override { handler = std::move(h); }

    // Calls not answered yet of one method, oldest first.
    std::vector<Call*> pending(const std::string& method) {
        std::vector<Call*> out;
        for (auto& c : calls)
            if (c.method == method && !c.answered) out.push_back(&c);
        return out;
    }
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.method == method;
        return n;
    }
    // Answers the oldest unanswered call of method; false when there is none.
    bool answer(const std::string& method, Reply reply) {
        for (auto& c : calls) {
            if (c.method == method && !c.answered) {
                c.answered = true;
                c.reply.set(std::move(reply));
                return true;
            }
        }
        return false;
    }
    bool answerValue(const std::string& method, Value v) { return answer(method, Reply{std::move(v)}); }
    bool answerError(const std::string& method, std::string code) {
        return answer(method, errorReply(std::move(code)));
    }
    std::optional<std::string> call(const std::string& method, const Value& payload) {
        if (!handler) return "no handler";
        return handler(method, payload);
    }

    std::deque<Call> calls;
    std::map<std::string, Reply> scripted;
    CallHandler handler;
};

}  // namespace velmora::channel
