// The fuzz corpus's seeds where read boundaries fall at every offset of a
// frame's header: before it, between its two bytes and right after it (so
// also inside and after payloads, in startup slides and in SYNC filler), in
// reads that end early, in reads that fill all the room of the buffer, and in
// cancelled reads that still return bytes after a frame timeout.
//
// Each seed is a script of the harness's choices (FrameReaderHarness.h),
// encoded as the bytes that make FuzzedDataProvider give exactly those
// answers: integers are taken from the end of the input, most significant
// byte first, and the host's bytes from the front. Every seed is replayed
// through the harness, which must ask the scripted questions in order and
// use up the input.
//
//   framereader_seeds --write DIR   writes the seeds into DIR (the corpus)
//   framereader_seeds --check DIR   exit 1 unless DIR holds every seed as
//                                   written now, and no stale one
#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/native/FrameReaderHarness.h"
#include "tests/native/Frames.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace harness;

const char kPrefix[] = "straddle-";
constexpr size_t kShortStream = 64;

struct Answer {
    bool bytes = false;
    uint32_t lo = 0, hi = 0, value = 0;
    Bytes data;
};

// The answers of one seed, in the order the harness asks for them.
class Script {
public:
    Script(bool startup, uint32_t frameTimeoutMs) {
        Int(0, 400, frameTimeoutMs);
        Int(0, 4000, 4000);
        Int(1, 50, 50);
        Int(0, 20, 20);
        Bool(startup);
    }

    void Write(const Bytes& b) {
        for (size_t at = 0; at < b.size(); at += 64) {
            size_t n = std::min<size_t>(64, b.size() - at);
            Int(0, kOpLast, kOpWrite);
            Int(1, 64, static_cast<uint32_t>(n));
            Answer a;
            a.bytes = true;
            a.data.assign(b.begin() + at, b.begin() + at + n);
            m_Answers.push_back(a);
        }
    }
    // n bytes of one value (n up to 33000).
    void Run(uint32_t n, unsigned char value) {
        Int(0, kOpLast, kOpRun);
        Bool(n > 300 ? false : true);
        Int(1, n > 300 ? 33000 : 300, n);
        Int(0, 255, value);
    }
    // A data frame of `length` bytes counting up from `fill`.
    void DataFrame(uint16_t length, unsigned char fill) {
        Int(0, kOpLast, kOpFrame);
        Int(0, 65535, length);
        Bool(false);
        Int(0, 255, fill);
    }
    void Read(uint32_t limit) {
        Int(0, kOpLast, kOpRead);
        Limit(limit);
    }
    // A read goes pending with bytes held; its first poll exhausts the frame
    // budget (0 ms), and the cancelled read still returns `carried` bytes.
    void FrameTimeout(uint32_t carried) {
        Int(0, kOpLast, kOpWait);
        Int(0, kMaxPolls, 1);
        Int(0, kMaxElapsed, 1);
        Int(0, kReceiveBufferSize, carried);
    }

    const std::vector<Answer>& Answers() const { return m_Answers; }

    Bytes Encode() const {
        Bytes front, back;  // back in the order FuzzedDataProvider takes it
        for (const Answer& a : m_Answers) {
            if (a.bytes) {
                front.insert(front.end(), a.data.begin(), a.data.end());
                continue;
            }
            uint64_t range = static_cast<uint64_t>(a.hi) - a.lo;
            size_t width = 0;
            while (width < sizeof(uint32_t) && (range >> (8 * width)) > 0) ++width;
            uint64_t v = a.value - a.lo;
            for (size_t i = width; i-- > 0;) back.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        front.insert(front.end(), back.rbegin(), back.rend());
        return front;
    }

private:
    void Limit(uint32_t n) {
        Bool(n <= kShortRead);
        Int(1, n <= kShortRead ? kShortRead : kReceiveBufferSize, n);
    }
    void Bool(bool b) { Int(0, 255, b ? 1 : 0); }
    void Int(uint32_t lo, uint32_t hi, uint32_t v) {
        Answer a;
        a.lo = lo;
        a.hi = hi;
        a.value = v;
        m_Answers.push_back(a);
    }

    std::vector<Answer> m_Answers;
};

// FuzzedDataProvider over a seed, checking each question against the script.
class ReplayInput {
public:
    ReplayInput(const std::vector<unsigned char>& seed, const std::vector<Answer>& answers)
        : m_Fdp(seed.data(), seed.size()), m_Answers(answers) {}
    uint32_t Int(uint32_t lo, uint32_t hi) {
        const Answer& a = Expect(false);
        HARNESS_CHECK(a.lo == lo && a.hi == hi);
        uint32_t v = m_Fdp.ConsumeIntegralInRange<uint32_t>(lo, hi);
        HARNESS_CHECK(v == a.value);
        return v;
    }
    bool Bool() { return Int(0, 255) & 1; }
    std::vector<unsigned char> Bytes(size_t n) {
        const Answer& a = Expect(true);
        std::vector<unsigned char> b = m_Fdp.ConsumeBytes<unsigned char>(n);
        HARNESS_CHECK(b == a.data);
        return b;
    }
    bool More() { return m_Fdp.remaining_bytes() > 0; }
    bool Done() const { return m_nNext == m_Answers.size(); }

private:
    const Answer& Expect(bool bytes) {
        HARNESS_CHECK(m_nNext < m_Answers.size());
        const Answer& a = m_Answers[m_nNext++];
        HARNESS_CHECK(a.bytes == bytes);
        return a;
    }
    FuzzedDataProvider m_Fdp;
    const std::vector<Answer>& m_Answers;
    size_t m_nNext = 0;
};

using nativetest::Cat;
using nativetest::Frame;

Bytes Pattern(size_t n, unsigned char from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(from + i);
    return b;
}

using nativetest::kClose;
using nativetest::kOpen;
using nativetest::kSync;

// A stream is written as raw bytes, and its larger frames with the
// harness's frame operation (payload counting up from a fill byte), which
// keeps the seed small.
struct Part {
    Bytes raw;
    uint16_t length = 0;  // a data frame of this length when raw is empty
    unsigned char fill = 0;
};

struct Stream {
    const char* name;
    bool startup;
    std::vector<Part> parts;

    Bytes All() const {
        Bytes all;
        for (const Part& p : parts) all = Cat({all, p.raw.empty() ? Frame(Pattern(p.length, p.fill)) : p.raw});
        return all;
    }
    void WriteTo(Script* script) const {
        for (const Part& p : parts) {
            if (p.raw.empty())
                script->DataFrame(p.length, p.fill);
            else
                script->Write(p.raw);
        }
    }
};

std::vector<Stream> Streams() {
    return {
        {"frames", false,
         {{Cat({kOpen, Frame({0x41, 0x42}), Frame({}), nativetest::Header(kControlFlag | 3), kClose,
                Frame({0x78, 0x79, 0x7A}), kOpen})},
          {{}, 200, 0x20},
          {Cat({Frame({0x01}), kClose})}}},
        {"startup", true,
         {{Cat({kSync, Bytes(2, kSyncByte), nativetest::Header(5), {0x07}, kOpen, Frame({1, 2, 3, 4}), kClose})}}},
        {"filler", false, {{Cat({kOpen, kSync, Bytes(40, kSyncByte), kOpen, Frame({0x80}), kSync, kSync, kOpen})}}},
        {"largest", false,
         {{Cat({kOpen, Frame({0x09})})}, {{}, static_cast<uint16_t>(kMaxFramePayload), 0x31}, {Cat({Frame({1, 2}), kClose})}}},
    };
}

// Where a header begins: after a frame, where a byte ends the
// synchronisation state, and at the byte a slide keeps.
std::vector<size_t> HeaderStarts(const Stream& s, const Bytes& bytes) {
    Model m{FrameReaderTiming()};
    m.startup = s.startup;
    std::vector<size_t> starts;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((m.sync && bytes[i] != kSyncByte) || (!m.sync && m.frame.empty())) starts.push_back(i);
        if (m.Byte(bytes[i]).startup == StartupNote::ByteSlid) starts.push_back(i);
    }
    return starts;
}

// Whether the reader holds a begun frame or synchronises after the first
// `count` bytes: only then does the frame budget run.
bool FrameBegun(const Stream& s, const Bytes& bytes, size_t count) {
    Model m{FrameReaderTiming()};
    m.startup = s.startup;
    for (size_t i = 0; i < count; ++i) m.Byte(bytes[i]);
    return m.sync || !m.frame.empty();
}

struct Seed {
    std::string name;
    Script script;
};

std::vector<Seed> Seeds() {
    std::vector<Seed> seeds;
    for (const Stream& s : Streams()) {
        const Bytes bytes = s.All();
        std::set<size_t> cuts;
        for (size_t h : HeaderStarts(s, bytes))
            for (size_t k = 0; k <= kFrameHeaderSize; ++k)
                if (h + k > 0 && h + k < bytes.size()) cuts.insert(h + k);
        // Short streams are cut everywhere: inside SYNC filler and payloads too.
        for (size_t p = 1; p < bytes.size() && bytes.size() <= kShortStream; ++p) cuts.insert(p);
        std::vector<size_t> at(cuts.begin(), cuts.end());
        for (size_t i = 0; i < at.size(); ++i) {
            // The host's bytes all written; one read ends at the cut, the
            // rest comes in reads of all the room.
            Seed read{std::string(kPrefix) + s.name + "-" + std::to_string(at[i]), Script(s.startup, 400)};
            s.WriteTo(&read.script);
            read.script.Read(static_cast<uint32_t>(at[i]));
            seeds.push_back(read);
            // A frame timeout with a frame begun: the cancelled read returns
            // the bytes up to the next cut, so that carried bytes straddle too.
            if (i + 1 == at.size() || !FrameBegun(s, bytes, at[i])) continue;
            Seed carry{std::string(kPrefix) + s.name + "-carry-" + std::to_string(at[i]), Script(s.startup, 0)};
            s.WriteTo(&carry.script);
            carry.script.Read(static_cast<uint32_t>(at[i]));
            carry.script.FrameTimeout(static_cast<uint32_t>(at[i + 1] - at[i]));
            seeds.push_back(carry);
        }
    }
    // A first read that fills all the room of the buffer ends before, inside
    // and after the header of the largest frame: empty frames (00 00) make up
    // the buffer, with one 1-byte frame where the count is odd.
    for (uint32_t k = 0; k <= kFrameHeaderSize; ++k) {
        Seed full{std::string(kPrefix) + "full-" + std::to_string(k), Script(false, 400)};
        full.script.Write(kOpen);
        uint32_t rest = kReceiveBufferSize - static_cast<uint32_t>(kOpen.size()) - k;
        if (rest % 2) {
            full.script.DataFrame(1, 0x5A);
            rest -= 3;
        }
        while (rest > 0) {
            uint32_t n = std::min<uint32_t>(rest, 32000);
            full.script.Run(n, 0);
            rest -= n;
        }
        full.script.DataFrame(kMaxFramePayload, 0x31);
        full.script.Write(Cat({Frame({0x6B}), kClose}));
        full.script.Read(kReceiveBufferSize);
        seeds.push_back(full);
    }
    return seeds;
}

bool ReadFile(const std::string& path, Bytes* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "--write") != 0 && strcmp(argv[1], "--check") != 0)) {
        std::fprintf(stderr, "usage: framereader_seeds --write|--check DIR\n");
        return 2;
    }
    const bool write = strcmp(argv[1], "--write") == 0;
    const std::string dir = argv[2];
    std::set<std::string> names;
    int bad = 0;
    for (const Seed& seed : Seeds()) {
        Bytes bytes = seed.script.Encode();
        ReplayInput in(bytes, seed.script.Answers());
        Harness<ReplayInput> h(in);
        h.Run();
        HARNESS_CHECK(in.Done());
        names.insert(seed.name);
        const std::string path = dir + "/" + seed.name;
        if (write) {
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!f) {
                std::fprintf(stderr, "framereader_seeds: cannot write %s\n", path.c_str());
                return 1;
            }
        } else {
            Bytes have;
            if (!ReadFile(path, &have) || have != bytes) {
                std::fprintf(stderr, "framereader_seeds: %s is missing or out of date\n", path.c_str());
                ++bad;
            }
        }
    }
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, strlen(kPrefix), kPrefix) != 0 || names.count(name)) continue;
            if (write) {
                std::remove((dir + "/" + name).c_str());
            } else {
                std::fprintf(stderr, "framereader_seeds: %s/%s is no seed any more\n", dir.c_str(), name.c_str());
                ++bad;
            }
        }
        closedir(d);
    }
    std::printf("framereader_seeds: %zu seeds %s %s\n", names.size(), write ? "written to" : "checked in",
                dir.c_str());
    if (bad) std::fprintf(stderr, "framereader_seeds: run it with --write %s\n", dir.c_str());
    return bad ? 1 : 0;
}
