// gxhost decode: a channel capture (the bytes a host writes into the pipe)
// printed as the bridge reads it. The bytes go through the bridge's own frame
// reader, in reads as large as the connection loop would ask for, so the tool
// and the bridge cannot disagree about where a frame begins, what is skipped
// and what reaches the engine. A recorded channel (gxhost --record) is read
// the same way, with the time of each piece and the bridge's replies shown
// where they came. Runs of identical lines are shown once with a count.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "bridge/FrameReader.h"
#include "tools/Capture.h"
#include "tools/HostCommon.h"

namespace gxhost {

namespace {

// Longest hex dump a line shows, used for runs of skipped bytes, data payloads and a cut-off
// frame. The counts printed beside a dump still cover all the bytes.
constexpr size_t kShownBytes = 16;

// A reply of the bridge in a recorded channel: where in the host's stream
// it came (the bytes the host had written), and when.
struct Reply {
    unsigned long long hostOffset;
    unsigned long long micros;
    std::vector<unsigned char> bytes;
};

// The host's stream and the replies of a capture; a plain capture has no
// times and no replies.
struct Channel {
    std::vector<unsigned char> hostBytes;
    bool recorded = false;
    std::vector<std::pair<unsigned long long, unsigned long long>> hostTimes;  // offset where a write began, its time
    std::vector<Reply> replies;
};

// Prints the lines "offset  what  details" in order: a line the same as the
// one before (the same kind and details, at another offset) only adds to a
// count, shown as one line when the run ends; a recorded channel's replies
// come in between where they arrived, and each line carries its time.
class CPrinter {
public:
    explicit CPrinter(const Channel& channel) : m_channel(channel) {}

    void Line(unsigned long long offset, const wchar_t* what, const std::wstring& text) {
        RepliesBefore(offset);
        if (m_shown && m_what == what && m_text == text) {
            if (m_repeats == 0) m_firstRepeat = offset;
            ++m_repeats;
            m_lastRepeat = offset;
            return;
        }
        Print(offset, what, text, TimeAt(offset));
    }
    // The repeats and the replies still held.
    void Finish() {
        FlushRepeats();
        for (; m_nextReply < m_channel.replies.size(); ++m_nextReply) PrintReply(m_channel.replies[m_nextReply]);
    }

private:
    void Print(unsigned long long offset, const std::wstring& what, const std::wstring& text, const std::wstring& time) {
        FlushRepeats();
        wprintf(L"%8llu  %-8ls  %ls%ls\n", offset, what.c_str(), time.c_str(), text.c_str());
        m_shown = true;
        m_what = what;
        m_text = text;
    }
    void FlushRepeats() {
        if (m_repeats == 0) return;
        const unsigned long long n = m_repeats;
        m_repeats = 0;
        wprintf(L"%8llu  %-8ls  %llu more time%ls the line above, the last at offset %llu\n", m_firstRepeat, L"repeat",
                n, n == 1 ? L"" : L"s", m_lastRepeat);
        m_shown = false;
    }
    void RepliesBefore(unsigned long long offset) {
        while (m_nextReply < m_channel.replies.size() && m_channel.replies[m_nextReply].hostOffset <= offset)
            PrintReply(m_channel.replies[m_nextReply++]);
    }
    void PrintReply(const Reply& r) {
        const size_t n = r.bytes.size();
        Print(r.hostOffset, L"reply", std::to_wstring(n) + (n == 1 ? L" byte  " : L" bytes  ") +
                                          HexAndText(r.bytes.data(), n, kShownBytes) + L"  from the bridge",
              Time(r.micros));
        m_shown = false;  // a reply ends a run
    }
    static std::wstring Time(unsigned long long micros) {
        wchar_t b[40];
        swprintf(b, 40, L"[%10.3f ms]  ", micros / 1000.0);
        return b;
    }
    // The time of the host's write that carried the byte at offset.
    std::wstring TimeAt(unsigned long long offset) const {
        if (!m_channel.recorded) return std::wstring();
        unsigned long long micros = 0;
        for (const auto& t : m_channel.hostTimes) {
            if (t.first > offset) break;
            micros = t.second;
        }
        return Time(micros);
    }

    const Channel& m_channel;
    size_t m_nextReply = 0;
    bool m_shown = false;
    std::wstring m_what, m_text;
    unsigned long long m_repeats = 0, m_firstRepeat = 0, m_lastRepeat = 0;
};

// Totals for the summary. DecodeCapture counts slid and skipped bytes, ShowFrame counts frames and
// their payload bytes, and ShowCutOff sets cut, so ShowSummary has to run after all three.
struct Counts {
    unsigned long long open = 0, close = 0, sync = 0, control = 0;
    unsigned long long delivered = 0, deliveredBytes = 0, dropped = 0, droppedBytes = 0;
    unsigned long long slid = 0, skipped = 0, cut = 0;
};

// Runs of single bytes that the reader lets go one at a time (slides in
// startup mode, 0x80 bytes after a SYNC) are shown as one line per run.
class CByteRun {
public:
    explicit CByteRun(CPrinter* out) : m_out(out) {}
    // count bytes in a row of the capture, from offset on.
    void Add(const wchar_t* kind, unsigned long long offset, const unsigned char* bytes, unsigned long long count) {
        if (m_kind != kind || offset != m_start + m_count) Flush();
        if (m_count == 0) {
            m_kind = kind;
            m_start = offset;
        }
        for (unsigned long long i = 0; i < count && m_bytes.size() < kShownBytes; ++i) m_bytes.push_back(bytes[i]);
        m_count += count;
    }
    void Flush() {
        if (m_count == 0) return;
        bool slide = wcscmp(m_kind, L"slide") == 0;
        std::wstring text = std::to_wstring(m_count) + (m_count == 1 ? L" byte " : L" bytes ") +
                            Hex(m_bytes.data(), m_bytes.size()) + (m_count > m_bytes.size() ? L" ..." : L"") +
                            (slide ? L": startup mode, no OPEN yet: each header that is neither OPEN nor SYNC "
                                     L"loses its first byte"
                                   : L": after SYNC, 0x80 bytes are skipped");
        m_out->Line(m_start, m_kind, text);
        if (slide) Hint();
        m_count = 0;
        m_bytes.clear();
        m_kind = nullptr;
    }

private:
    // Slides at the start of a run that look like a header with its bytes
    // the wrong way round: a host that writes big-endian headers.
    void Hint() {
        if (m_bytes.size() < 2) return;
        const unsigned char a = m_bytes[0], b = m_bytes[1];
        wchar_t text[200];
        if (a == 0x80 && (b == 0x01 || b == 0x02))
            swprintf(text, 200, L"%02x %02x is %ls (%02x 80) in big-endian order: headers are little-endian, the low byte first",
                     a, b, b == 0x01 ? L"OPEN" : L"CLOSE", b);
        else if (a == 0x00 && b != 0x00 && b != 0x80)
            swprintf(text, 200, L"00 %02x reads as a big-endian length of %u: headers are little-endian, a length of "
                                L"%u is %02x 00", b, b, b, b);
        else
            return;
        m_out->Line(m_start, L"hint", text);
    }

    CPrinter* m_out;
    const wchar_t* m_kind = nullptr;
    unsigned long long m_start = 0;
    unsigned long long m_count = 0;
    std::vector<unsigned char> m_bytes;
};

void ShowFrame(const FrameEvent& ev, unsigned long long offset, const std::vector<unsigned char>& capture,
               CPrinter* out, Counts* n) {
    const unsigned char* header = capture.data() + offset;
    std::wstring bytes = Hex(header, 2);
    switch (ev.frame) {
    case FrameKind::Open:
        ++n->open;
        out->Line(offset, L"OPEN", bytes + (ev.wasOpen ? L": channel opened again (CloseDLL, OpenDLL)" : L": channel open") +
                                  (ev.startup == StartupNote::OpenInStartup ? L"; startup mode ends" : L""));
        break;
    case FrameKind::Close:
        ++n->close;
        out->Line(offset, L"CLOSE", bytes + (ev.wasOpen ? L": channel closed" : L": channel closed (was closed; CloseDLL all the same)"));
        break;
    case FrameKind::Sync:
        ++n->sync;
        out->Line(offset, L"SYNC", bytes + (ev.wasOpen ? L": channel closed, " : L": ") +
                                  L"acknowledged with 52; 0x80 bytes are skipped until another byte comes" +
                                  (ev.startup == StartupNote::SyncInStartup ? L"; startup mode stays on" : L""));
        break;
    case FrameKind::OtherControl:
        ++n->control;
        out->Line(offset, L"control", bytes + L": not OPEN, CLOSE or SYNC: ignored");
        break;
    case FrameKind::Data: {
        std::wstring text = std::to_wstring(ev.length) + (ev.length == 1 ? L" byte" : L" bytes");
        if (ev.length) text += L"  " + HexAndText(ev.payload, ev.length, kShownBytes);
        if (ev.deliver) {
            ++n->delivered;
            n->deliveredBytes += ev.length;
            text += L"  to the engine";
        } else {
            ++n->dropped;
            n->droppedBytes += ev.length;
            text += L"  dropped: channel closed";
        }
        out->Line(offset, L"data", text);
        break;
    }
    case FrameKind::None:
        break;
    }
}

void ShowCutOff(const CFrameReader& reader, const std::vector<unsigned char>& capture, CPrinter* out, Counts* n) {
    const uint32_t held = reader.Held();
    if (held == 0) return;
    n->cut = held;
    const unsigned long long offset = capture.size() - held;
    const unsigned char* bytes = reader.HeldBytes();
    std::wstring text;
    if (held == 1) {
        text = L"1 byte of a header: " + Hex(bytes, 1);
    } else {
        const uint32_t length = reader.Wanted() - kFrameHeaderSize;
        text = std::to_wstring(held) + L" of " + std::to_wstring(reader.Wanted()) + L" bytes of a data frame of " +
               std::to_wstring(length) + (length == 1 ? L" byte: " : L" bytes: ") +
               HexAndText(bytes, held, kShownBytes);
    }
    out->Line(offset, L"cut off", text + L" (the capture ends inside the frame)");
}

// What the bridge lost or could not use: bytes slid before the first OPEN,
// data frames while the channel was closed, control codes it does not know,
// a frame the capture ends in. SYNC filler and a second CLOSE are harmless.
bool HoldsErrors(const Counts& n) { return n.slid || n.dropped || n.control || n.cut; }

void ShowSummary(const Counts& n, const CFrameReader& reader, bool startupMode, const Channel& channel) {
    unsigned long long frames = n.open + n.close + n.sync + n.control + n.delivered + n.dropped;
    wprintf(L"gxhost: %llu frames: %llu OPEN, %llu CLOSE, %llu SYNC, %llu other control, %llu data "
            L"(%llu to the engine with %llu bytes, %llu dropped with %llu bytes)\n",
            frames, n.open, n.close, n.sync, n.control, n.delivered + n.dropped, n.delivered, n.deliveredBytes,
            n.dropped, n.droppedBytes);
    wprintf(L"gxhost: %llu bytes slid in startup mode, %llu bytes skipped after SYNC, %llu bytes cut off at the end\n",
            n.slid, n.skipped, n.cut);
    wprintf(L"gxhost: at the end: channel %ls, startup mode %ls%ls\n", reader.IsChannelOpen() ? L"open" : L"closed",
            startupMode ? L"on" : L"off", reader.InSync() ? L", in the synchronisation state" : L"");
    if (channel.recorded) {
        unsigned long long bytes = 0;
        for (const Reply& r : channel.replies) bytes += r.bytes.size();
        wprintf(L"gxhost: replies: %llu bytes in %llu reads\n", bytes,
                static_cast<unsigned long long>(channel.replies.size()));
    }
    if (HoldsErrors(n)) {
        std::wstring what;
        auto add = [&](unsigned long long k, const wchar_t* one, const wchar_t* many) {
            if (k) what += (what.empty() ? L"" : L", ") + std::to_wstring(k) + (k == 1 ? one : many);
        };
        add(n.slid, L" byte slid before the first OPEN", L" bytes slid before the first OPEN");
        add(n.dropped, L" data frame dropped (channel closed)", L" data frames dropped (channel closed)");
        add(n.control, L" unknown control code", L" unknown control codes");
        add(n.cut, L" byte cut off at the end", L" bytes cut off at the end");
        wprintf(L"gxhost: the capture holds errors: %ls\n", what.c_str());
    }
}

void DecodeUsage(FILE* to) {
    fwprintf(to, L"usage: gxhost decode [--no-startup] FILE\n"
                 L"  FILE          a channel capture: the bytes a host writes into the pipe, or a\n"
                 L"                recorded channel (gxhost --record): both directions with times\n"
                 L"  --no-startup  the capture begins after the process's first OPEN (startup mode off)\n");
}

// kOk to go on, or the exit code; `done` is set after --help.
int ParseDecodeArgs(int argc, wchar_t** argv, std::wstring* file, bool* startupMode, bool* done) {
    *done = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--no-startup") {
            *startupMode = false;
        } else if (a == L"-h" || a == L"--help") {
            DecodeUsage(stdout);
            *done = true;
            // The result is the same kOk as for a normal parse, so the caller must look at done as
            // well.
            return kOk;
        } else if (!a.empty() && a[0] != L'-' && file->empty()) {
            *file = a;
        } else {
            // Unknown options end here, and so do an empty argument and a second file name, since
            // only one capture is decoded per call.
            DecodeUsage(stderr);
            return Fail(kUsage, L"unknown option '%ls'", a.c_str());
        }
    }
    if (file->empty()) {
        DecodeUsage(stderr);
        return Fail(kUsage, L"no capture file");
    }
    return kOk;
}

// Feeds the capture to the reader and prints each frame and each run of
// skipped bytes. *startupMode follows the reader: the first OPEN ends it.
void DecodeCapture(const std::vector<unsigned char>& capture, CFrameReader* reader, bool* startupMode, CPrinter* out,
                   Counts* n) {
    CByteRun run(out);
    size_t fed = 0;
    unsigned long long pos = 0;  // where in the capture the reader's next happening begins
    for (;;) {
        FrameEvent ev;
        while (reader->Next(*startupMode, &ev)) {
            if (ev.startup == StartupNote::ByteSlid) {
                run.Add(L"slide", pos, &capture[pos], 1);
                ++n->slid;
                ++pos;
            } else if (ev.sync == SyncNote::ByteSkipped) {
                run.Add(L"skip", pos, &capture[pos], ev.skipped);
                n->skipped += ev.skipped;
                pos += ev.skipped;
            }
            if (ev.frame != FrameKind::None) {
                run.Flush();
                ShowFrame(ev, pos, capture, out, n);
                pos += kFrameHeaderSize + (ev.frame == FrameKind::Data ? ev.length : 0);
            }
            if (ev.startup == StartupNote::OpenInStartup) *startupMode = false;
        }
        if (fed == capture.size()) break;
        // The connection loop reads as much as the buffer has room for.
        uint32_t count = reader->ReadSize();
        if (count > capture.size() - fed) count = static_cast<uint32_t>(capture.size() - fed);
        memcpy(reader->ReadPosition(), capture.data() + fed, count);
        reader->OnBytesArrived(count);
        fed += count;
    }
    run.Flush();
}

// The host's stream and the replies out of the file's bytes: a recorded
// channel is split by direction, a plain capture is the host's stream.
int ReadChannel(const std::wstring& file, std::vector<unsigned char>* bytes, Channel* channel) {
    if (!IsRecordedChannel(*bytes)) {
        channel->hostBytes.swap(*bytes);
        return kOk;
    }
    std::vector<CaptureRecord> records;
    size_t at = 0;
    if (!ParseRecordedChannel(*bytes, &records, &at))
        return Fail(kInputFailed, L"%ls: the recorded channel is damaged at byte %llu", file.c_str(),
                    static_cast<unsigned long long>(at));
    channel->recorded = true;
    for (CaptureRecord& r : records) {
        if (r.direction == Direction::ToBridge) {
            channel->hostTimes.emplace_back(channel->hostBytes.size(), r.micros);
            channel->hostBytes.insert(channel->hostBytes.end(), r.bytes.begin(), r.bytes.end());
        } else {
            channel->replies.push_back({channel->hostBytes.size(), r.micros, std::move(r.bytes)});
        }
    }
    return kOk;
}

}  // namespace

int Decode(int argc, wchar_t** argv) {
    std::wstring file;
    bool startupMode = true;
    bool done = false;
    int rc = ParseDecodeArgs(argc, argv, &file, &startupMode, &done);
    if (rc != kOk || done) return rc;
    std::vector<unsigned char> bytes;
    DWORD err = 0;
    if (!ReadWholeFile(file, &bytes, &err))
        return Fail(kInputFailed, L"cannot read %ls: %ls", file.c_str(), ErrorText(err).c_str());
    Channel channel;
    rc = ReadChannel(file, &bytes, &channel);
    if (rc != kOk) return rc;

    CFrameReader reader;
    if (!reader.Allocate()) return Fail(kInputFailed, L"no memory for the frame reader");
    if (channel.recorded)
        wprintf(L"gxhost: decode %ls: recorded channel, %llu bytes from the host, %llu replies, startup mode %ls\n",
                file.c_str(), static_cast<unsigned long long>(channel.hostBytes.size()),
                static_cast<unsigned long long>(channel.replies.size()), startupMode ? L"on" : L"off (--no-startup)");
    else
        wprintf(L"gxhost: decode %ls: %llu bytes, startup mode %ls\n", file.c_str(),
                static_cast<unsigned long long>(channel.hostBytes.size()), startupMode ? L"on" : L"off (--no-startup)");
    wprintf(channel.recorded ? L"  offset  what      time            details\n" : L"  offset  what      details\n");

    Counts n;
    CPrinter out(channel);
    DecodeCapture(channel.hostBytes, &reader, &startupMode, &out, &n);
    ShowCutOff(reader, channel.hostBytes, &out, &n);
    out.Finish();
    ShowSummary(n, reader, startupMode, channel);
    fflush(stdout);
    return HoldsErrors(n) ? kProblem : kOk;
}

}  // namespace gxhost
