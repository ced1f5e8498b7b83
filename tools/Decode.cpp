// gxhost decode: a channel capture (the bytes a host writes into the pipe)
// printed as the bridge reads it. The bytes go through the bridge's own frame
// reader, in reads as large as the connection loop would ask for, so the tool
// and the bridge cannot disagree about where a frame begins, what is skipped
// and what reaches the engine.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "bridge/FrameReader.h"
#include "tools/HostCommon.h"

namespace gxhost {

namespace {

// Longest hex dump a line shows, used for runs of skipped bytes, data payloads and a cut-off
// frame. The counts printed beside a dump still cover all the bytes.
constexpr size_t kShownBytes = 16;

void Line(unsigned long long offset, const wchar_t* what, const std::wstring& text) {
    wprintf(L"%8llu  %-8ls  %ls\n", offset, what, text.c_str());
}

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
    // count bytes in a row of the capture, from offset on.
    void Add(const wchar_t* kind, unsigned long long offset, const unsigned char* bytes, unsigned long long count) {
        // A run goes on only while the kind is the same and the new bytes start exactly where the
        // last ones ended. With a run at 10 of 3 bytes, a slide at 13 joins it and one at 20
        // starts a new line. Kinds are compared as pointers, which works because each kind comes
        // from a single call in DecodeCapture.
        if (m_kind != kind || offset != m_start + m_count) Flush();
        if (m_count == 0) {
            m_kind = kind;
            m_start = offset;
        }
        // Only the first kShownBytes bytes are kept, while m_count takes the full number. A run of
        // 20 bytes thus prints "20 bytes", 16 of them in hex, and then " ...".
        for (unsigned long long i = 0; i < count && m_bytes.size() < kShownBytes; ++i) m_bytes.push_back(bytes[i]);
        m_count += count;
    }
    void Flush() {
        // An empty run prints nothing, so callers may flush at any time. It also keeps the null
        // m_kind of an empty run away from wcscmp.
        if (m_count == 0) return;
        bool slide = wcscmp(m_kind, L"slide") == 0;
        std::wstring text = std::to_wstring(m_count) + (m_count == 1 ? L" byte " : L" bytes ") +
                            Hex(m_bytes.data(), m_bytes.size()) + (m_count > m_bytes.size() ? L" ..." : L"") +
                            (slide ? L": startup mode, no OPEN yet: each header that is neither OPEN nor SYNC "
                                     L"loses its first byte"
                                   : L": after SYNC, 0x80 bytes are skipped");
        Line(m_start, m_kind, text);
        // Back to the empty state, so that the next Add takes a new kind and start offset.
        m_count = 0;
        m_bytes.clear();
        m_kind = nullptr;
    }

private:
    const wchar_t* m_kind = nullptr;
    unsigned long long m_start = 0;
    unsigned long long m_count = 0;
    std::vector<unsigned char> m_bytes;
};

// Prints one line for a frame and counts it. The offset must be that of the frame's header in the
// capture, because the header bytes are taken from there and not from the reader. The event's
// wasOpen is the channel state before this frame and chooses the wording.
void ShowFrame(const FrameEvent& ev, unsigned long long offset, const std::vector<unsigned char>& capture,
               Counts* n) {
    const unsigned char* header = capture.data() + offset;
    std::wstring bytes = Hex(header, 2);
    switch (ev.frame) {
    case FrameKind::Open:
        ++n->open;
        Line(offset, L"OPEN", bytes + (ev.wasOpen ? L": channel opened again (CloseDLL, OpenDLL)" : L": channel open") +
                                  (ev.startup == StartupNote::OpenInStartup ? L"; startup mode ends" : L""));
        break;
    case FrameKind::Close:
        ++n->close;
        Line(offset, L"CLOSE", bytes + (ev.wasOpen ? L": channel closed" : L": channel closed (was closed; CloseDLL all the same)"));
        break;
    case FrameKind::Sync:
        ++n->sync;
        Line(offset, L"SYNC", bytes + (ev.wasOpen ? L": channel closed, " : L": ") +
                                  L"acknowledged with 52; 0x80 bytes are skipped until another byte comes" +
                                  (ev.startup == StartupNote::SyncInStartup ? L"; startup mode stays on" : L""));
        break;
    case FrameKind::OtherControl:
        ++n->control;
        Line(offset, L"control", bytes + L": not OPEN, CLOSE or SYNC: ignored");
        break;
    case FrameKind::Data: {
        std::wstring text = std::to_wstring(ev.length) + (ev.length == 1 ? L" byte" : L" bytes");
        // An empty data frame has no payload to dump, so its line gives only the length and where
        // the frame went.
        if (ev.length) text += L"  " + HexAndText(ev.payload, ev.length, kShownBytes);
        if (ev.deliver) {
            ++n->delivered;
            // Byte totals count the payload alone. A frame of 5 bytes adds 5, without its header.
            n->deliveredBytes += ev.length;
            text += L"  to the engine";
        } else {
            ++n->dropped;
            n->droppedBytes += ev.length;
            text += L"  dropped: channel closed";
        }
        Line(offset, L"data", text);
        break;
    }
    // DecodeCapture calls this only for events that carry a frame. The case is here so that the
    // switch names that kind too.
    case FrameKind::None:
        break;
    }
}

// Reports bytes the reader still holds once the whole capture has been fed and no further event
// comes out: the start of a frame that never finished.
void ShowCutOff(const CFrameReader& reader, const std::vector<unsigned char>& capture, Counts* n) {
    const uint32_t held = reader.Held();
    if (held == 0) return;
    n->cut = held;
    // The held bytes are the last ones of the capture. With 100 bytes in the capture and 7 held,
    // the broken frame begins at 93.
    const unsigned long long offset = capture.size() - held;
    const unsigned char* bytes = reader.HeldBytes();
    std::wstring text;
    // From a single byte the length of the frame is not known yet, so only that byte is shown.
    if (held == 1) {
        text = L"1 byte of a header: " + Hex(bytes, 1);
    } else {
        // Wanted() is the size of the whole frame, header included, so the header is taken off to
        // get the payload length that the frame announced.
        const uint32_t length = reader.Wanted() - kFrameHeaderSize;
        text = std::to_wstring(held) + L" of " + std::to_wstring(reader.Wanted()) + L" bytes of a data frame of " +
               std::to_wstring(length) + (length == 1 ? L" byte: " : L" bytes: ") +
               HexAndText(bytes, held, kShownBytes);
    }
    Line(offset, L"cut off", text + L" (the capture ends inside the frame)");
}

void ShowSummary(const Counts& n, const CFrameReader& reader, bool startupMode) {
    // Data frames are the delivered and the dropped ones together. One OPEN, two delivered and one
    // dropped frame make 4 frames, 3 of them data. Slid, skipped and cut-off bytes belong to no
    // complete frame and are reported apart.
    unsigned long long frames = n.open + n.close + n.sync + n.control + n.delivered + n.dropped;
    wprintf(L"gxhost: %llu frames: %llu OPEN, %llu CLOSE, %llu SYNC, %llu other control, %llu data "
            L"(%llu to the engine with %llu bytes, %llu dropped with %llu bytes)\n",
            frames, n.open, n.close, n.sync, n.control, n.delivered + n.dropped, n.delivered, n.deliveredBytes,
            n.dropped, n.droppedBytes);
    wprintf(L"gxhost: %llu bytes slid in startup mode, %llu bytes skipped after SYNC, %llu bytes cut off at the end\n",
            n.slid, n.skipped, n.cut);
    wprintf(L"gxhost: at the end: channel %ls, startup mode %ls%ls\n", reader.IsChannelOpen() ? L"open" : L"closed",
            startupMode ? L"on" : L"off", reader.InSync() ? L", in the synchronisation state" : L"");
}

void DecodeUsage(FILE* to) {
    fwprintf(to, L"usage: gxhost decode [--no-startup] FILE\n"
                 L"  FILE          a channel capture: the bytes a host writes into the pipe\n"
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
void DecodeCapture(const std::vector<unsigned char>& capture, CFrameReader* reader, bool* startupMode, Counts* n) {
    CByteRun run;
    size_t fed = 0;
    // Counted from the events alone and not from fed, which runs ahead by whatever the reader
    // still holds.
    unsigned long long pos = 0;  // where in the capture the reader's next happening begins
    for (;;) {
        FrameEvent ev;
        // All events are taken out before more bytes are read in. The end of the capture is tested
        // only after this loop, so frames completed by the last read are still shown.
        while (reader->Next(*startupMode, &ev)) {
            if (ev.startup == StartupNote::ByteSlid) {
                run.Add(L"slide", pos, &capture[pos], 1);
                ++n->slid;
                ++pos;
            } else if (ev.sync == SyncNote::ByteSkipped) {
                run.Add(L"skip", pos, &capture[pos], ev.skipped);
                n->skipped += ev.skipped;
                // One event can report skipped bytes and also carry the frame behind them. The
                // position must pass the skipped bytes first, or the frame would be shown at the
                // wrong offset.
                pos += ev.skipped;
            }
            if (ev.frame != FrameKind::None) {
                // A waiting run lies before this frame, so it is printed first and the lines stay
                // in capture order.
                run.Flush();
                ShowFrame(ev, pos, capture, n);
                // Only a data frame has a payload after its header. An OPEN moves the position by
                // the header alone, a data frame of 5 bytes by the header and 5.
                pos += kFrameHeaderSize + (ev.frame == FrameKind::Data ? ev.length : 0);
            }
            // The reader is told the mode on each call and does not keep it for the caller, so the
            // change must be made before the next call to Next.
            if (ev.startup == StartupNote::OpenInStartup) *startupMode = false;
        }
        if (fed == capture.size()) break;
        // The connection loop reads as much as the buffer has room for.
        uint32_t count = reader->ReadSize();
        // The last read is cut to what is left: with room for 4096 bytes and 300 remaining, 300
        // are copied. The cast loses nothing, as the value is below the 32-bit count it replaces.
        if (count > capture.size() - fed) count = static_cast<uint32_t>(capture.size() - fed);
        memcpy(reader->ReadPosition(), capture.data() + fed, count);
        reader->OnBytesArrived(count);
        fed += count;
    }
    // A capture may end in the middle of a run, with no frame after it to print the line.
    run.Flush();
}

}  // namespace

int Decode(int argc, wchar_t** argv) {
    std::wstring file;
    bool startupMode = true;
    bool done = false;
    int rc = ParseDecodeArgs(argc, argv, &file, &startupMode, &done);
    if (rc != kOk || done) return rc;
    std::vector<unsigned char> capture;
    DWORD err = 0;
    if (!ReadWholeFile(file, &capture, &err))
        return Fail(kInputFailed, L"cannot read %ls: %ls", file.c_str(), ErrorText(err).c_str());

    CFrameReader reader;
    if (!reader.Allocate()) return Fail(kInputFailed, L"no memory for the frame reader");
    wprintf(L"gxhost: decode %ls: %llu bytes, startup mode %ls\n", file.c_str(),
            static_cast<unsigned long long>(capture.size()), startupMode ? L"on" : L"off (--no-startup)");
    wprintf(L"  offset  what      details\n");

    Counts n;
    DecodeCapture(capture, &reader, &startupMode, &n);
    // Comes after the decoding, when only an unfinished frame can be left in the reader, and
    // before the summary, which prints the cut that is set here.
    ShowCutOff(reader, capture, &n);
    ShowSummary(n, reader, startupMode);
    fflush(stdout);
    return kOk;
}

}  // namespace gxhost
