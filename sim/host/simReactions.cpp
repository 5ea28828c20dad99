// simReactions.cpp - reactions of the host's other tasks to a semaphore
// give, run on the giving task so that tests need no extra thread.
#include <map>

#include "simHost.h"
#include "simInternal.h"

namespace sim {

namespace {
std::mutex g_reactLock;
std::map<int, std::function<void()>> g_reactions;
}  // namespace

void onSemGive(int sem, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(g_reactLock);
    if (fn)
        g_reactions[sem] = std::move(fn);
    else
        g_reactions.erase(sem);
}

void resetGiveReactions() {
    std::lock_guard<std::mutex> lk(g_reactLock);
    g_reactions.clear();
}

void runGiveReaction(int sem) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lk(g_reactLock);
        auto it = g_reactions.find(sem);
        if (it == g_reactions.end()) return;
        fn = it->second;
    }
    fn();
}

}  // namespace sim
