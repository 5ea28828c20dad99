/* SPDX-License-Identifier: BSD-3-Clause */
// fuzzInput.h - what every fuzz target shares: reading choices from the
// input bytes, the host made once per process, guarded buffers for the
// texts the library writes into, and a check that stops the run.
#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simGuard.h"
#include "simHost.h"
#include "simTestkit.h"

namespace fz {

// Takes values from the front of the input; past its end every value is 0.
class Input {
public:
    Input(const uint8_t *d, std::size_t n) : d_(d), n_(n) {}
    uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return v;
    }
    uint64_t u64() { return static_cast<uint64_t>(u32()) << 32 | u32(); }
    bool flag() { return (u8() & 1) != 0; }
    // One of n choices.
    unsigned pick(unsigned n) { return n == 0 ? 0 : u8() % n; }
    template <typename T>
    T raw() {
        T v;
        uint64_t bits = u64();
        std::memcpy(&v, &bits, sizeof v < sizeof bits ? sizeof v : sizeof bits);
        return v;
    }
    // A double: mostly small and readable, sometimes any bit pattern.
    double number() {
        switch (pick(4)) {
        case 0: return static_cast<double>(static_cast<int8_t>(u8()));
        case 1: return static_cast<double>(static_cast<int32_t>(u32())) / 16.0;
        case 2: return raw<double>();
        default: return static_cast<double>(u8()) * 0.5;
        }
    }
    // A text of at most max characters, stopping at a zero byte.
    std::string text(std::size_t max) {
        std::size_t len = u8() | (static_cast<std::size_t>(u8()) << 8);
        if (len > max) len = max;
        std::string s;
        for (std::size_t i = 0; i < len && pos_ < n_; ++i) {
            char c = static_cast<char>(u8());
            if (c == '\0') break;
            s.push_back(c);
        }
        return s;
    }
    // The rest of the input as a text of at most max characters.
    std::string rest(std::size_t max) {
        std::string s;
        while (pos_ < n_ && s.size() < max) {
            char c = static_cast<char>(d_[pos_++]);
            if (c == '\0') break;
            s.push_back(c);
        }
        return s;
    }

private:
    const uint8_t *d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// Stops the run. The message goes to standard output: the runner closes
// the targets' standard error (the library's lines) and the fuzzer reports
// on a copy of its own.
[[noreturn]] inline void fault(const char *what) {
    std::printf("fuzz check failed: %s\n", what);
    std::fflush(stdout);
    std::abort();
}
inline void check(bool ok, const char *what) {
    if (!ok) fault(what);
}

// A text buffer of the host's: cap bytes ending at a guard page.
struct Text {
    explicit Text(std::size_t cap) : buf(cap) {}
    char *p() const { return buf.data(); }
    void set(const std::string &s) {
        std::memset(buf.data(), 0, buf.size());
        std::memcpy(buf.data(), s.data(), s.size() < buf.size() ? s.size() : buf.size() - 1);
    }
    void fill(char c) {
        std::memset(buf.data(), c, buf.size() - 1);
        buf.data()[buf.size() - 1] = '\0';
    }
    // Terminated within its capacity and the canary in front intact.
    bool sound() const { return buf.intact() && std::memchr(buf.data(), '\0', buf.size()) != nullptr; }
    sim::GuardedBuffer buf;
};

}  // namespace fz

#endif  // FUZZINPUT_H
