#include "tests/reliability/Host.h"

#include <tlhelp32.h>

#include <algorithm>
#include <mutex>

#include "tests/common/TestUtil.h"

namespace rel {

using namespace gxengine;

// ---- The shipped DLL --------------------------------------------------------------

bool Bridge::Load() {
    // Releases an earlier load first, so repeated calls leave one reference to the DLL and a
    // single Unload gives it back.
    Unload();
    m_h = LoadLibraryW((Opt().binDir + L"\\GXClnRD.dll").c_str());
    if (!m_h) return false;
    // The step through void (*)(void) keeps compilers from warning about a cast between unrelated
    // function types.
    m_pfEntry = reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(GetProcAddress(m_h, "GXClientEntry")));
    m_pfStop = reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(GetProcAddress(m_h, "GXClientStop")));
    // A DLL with only one of the two exports counts as not loaded: Unload clears m_h, and the
    // return below then gives false.
    if (!m_pfEntry || !m_pfStop) Unload();
    return m_h != nullptr;
}

bool Bridge::LoadOk() {
    return CHECK(m_sc, Load(), "GXClnRD.dll not loaded (error %lu)", GetLastError());
}

// Clears the export pointers along with the handle, since they point into the module that may now
// be unmapped. Calling it with nothing loaded does nothing.
void Bridge::Unload() {
    if (m_h) FreeLibrary(m_h);
    m_h = nullptr;
    m_pfEntry = nullptr;
    m_pfStop = nullptr;
}

// Needs a successful Load, as the export pointer is called without a test.
Outcome Bridge::Entry(const wchar_t* pipe) {
    Outcome o;
    DWORD start = GetTickCount();
    // Preset to a nonzero value, so that an error of 0 afterwards shows that the error was set
    // during the call and is not left over from before.
    SetLastError(0xDEADBEEF);
    o.result = m_pfEntry(pipe);
    // Read straight after the call, because later API calls may overwrite the thread's last error.
    o.error = GetLastError();
    o.ms = Elapsed(start);
    m_sc.Entered(o.ms);
    return o;
}

Outcome Bridge::Stop(const wchar_t* pipe) {
    Outcome o;
    DWORD start = GetTickCount();
    SetLastError(0xDEADBEEF);
    o.result = m_pfStop(pipe);
    o.error = GetLastError();
    o.ms = Elapsed(start);
    m_sc.Stopped(o.ms);
    return o;
}

bool Bridge::EntryOk(const std::wstring& pipe, DWORD limitMs) {
    Outcome o = Entry(pipe);
    bool ok = CHECK(m_sc, o.result == TRUE && o.error == 0, "GXClientEntry returned %d, error %lu", o.result,
                    o.error);
    // CHECK stands before "&& ok" so that the time is tested even when the result was wrong; one
    // call can then report both failures.
    ok = CHECK(m_sc, o.ms <= limitMs, "GXClientEntry took %lu ms (limit %lu)", o.ms, limitMs) && ok;
    return ok;
}

bool Bridge::StopOk(const std::wstring& pipe, DWORD limitMs) {
    Outcome o = Stop(pipe);
    bool ok = CHECK(m_sc, o.result == TRUE && o.error == 0, "GXClientStop returned %d, error %lu", o.result,
                    o.error);
    ok = CHECK(m_sc, o.ms <= limitMs, "GXClientStop took %lu ms (limit %lu)", o.ms, limitMs) && ok;
    return ok;
}

// ---- The host's end of the pipe ----------------------------------------------------

HostPipe::HostPipe() {
    InitializeCriticalSection(&m_cs);
    m_hQuit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HostPipe::~HostPipe() {
    Close();
    CloseHandle(m_hQuit);
    DeleteCriticalSection(&m_cs);
}

bool HostPipe::Connect(const std::wstring& pipe, DWORD timeoutMs, bool startReader) {
    Close();
    // Busy: the server is between two connections; missing: not listening yet.
    if (!m_pipe.Connect(pipe, timeoutMs)) {
        m_dwError = GetLastError();
        return false;
    }
    m_bBroken = false;
    EnterCriticalSection(&m_cs);
    m_received.clear();
    LeaveCriticalSection(&m_cs);
    if (startReader) StartReader();
    return true;
}

bool HostPipe::Write(const unsigned char* p, size_t n, DWORD timeoutMs) {
    if (!m_pipe.IsOpen()) return false;
    if (m_pipe.Write(p, n, timeoutMs)) return true;
    m_dwError = GetLastError();
    return false;
}

void HostPipe::StartReader() {
    if (m_hReader || !m_pipe.IsOpen()) return;
    ResetEvent(m_hQuit);
    m_hReader = CreateThread(nullptr, 0, ReaderMain, this, 0, nullptr);
}

DWORD WINAPI HostPipe::ReaderMain(void* self) {
    HostPipe* p = static_cast<HostPipe*>(self);
    std::vector<unsigned char> buf(65536);
    for (;;) {
        DWORD n = 0;
        gxpipe::IoEnd end = p->m_pipe.ReadSome(buf.data(), static_cast<DWORD>(buf.size()), INFINITE, &n, p->m_hQuit);
        if (n) {
            EnterCriticalSection(&p->m_cs);
            p->m_received.insert(p->m_received.end(), buf.begin(), buf.begin() + n);
            LeaveCriticalSection(&p->m_cs);
        }
        if (end == gxpipe::IoEnd::Cut) break;  // the quit event: the read is cancelled
        if (end == gxpipe::IoEnd::Failed) {
            if (GetLastError() != ERROR_OPERATION_ABORTED) p->m_bBroken = true;
            break;
        }
    }
    return 0;
}

void HostPipe::StopReader() {
    if (!m_hReader) return;
    SetEvent(m_hQuit);
    WaitForSingleObject(m_hReader, INFINITE);  // it wakes at once: its read is cancelled
    CloseHandle(m_hReader);
    m_hReader = nullptr;
}

uint64_t HostPipe::Received() const {
    EnterCriticalSection(&m_cs);
    uint64_t n = m_received.size();
    LeaveCriticalSection(&m_cs);
    return n;
}

Bytes HostPipe::Copy() const {
    EnterCriticalSection(&m_cs);
    Bytes b = m_received;
    LeaveCriticalSection(&m_cs);
    return b;
}

bool HostPipe::WaitReceived(uint64_t n, DWORD timeoutMs) const {
    // A broken pipe brings nothing more: no need to wait out the time.
    WaitUntil([&] { return Received() >= n || m_bBroken; }, timeoutMs);
    // Counts again instead of using the result of WaitUntil, which is also true for a broken pipe.
    // With n = 10 and a break after 10 bytes this is true, after 9 it is false.
    return Received() >= n;
}

bool HostPipe::WaitBroken(DWORD timeoutMs) const {
    return WaitUntil([&] { return m_bBroken; }, timeoutMs);
}

DWORD HostPipe::Available() const { return m_pipe.Available(); }

void HostPipe::Close() {
    StopReader();
    m_pipe.Close();
}

// ---- Frames and jobs -----------------------------------------------------------------

void Job::Code(const unsigned char* code) {
    m_stream.insert(m_stream.end(), code, code + kFrameHeaderSize);
    m_frameEnds.push_back(m_stream.size());
}

Job& Job::Open() {
    Code(kOpenHeader);
    ++m_opens;
    m_open = true;
    return *this;
}

// CLOSE always reaches CloseDLL; SYNC only when the channel was open.
Job& Job::Close() {
    Code(kCloseHeader);
    ++m_closes;
    m_open = false;
    return *this;
}

Job& Job::Sync() {
    Code(kSyncHeader);
    if (m_open) ++m_closes;
    ++m_syncs;
    m_open = false;
    return *this;
}

Job& Job::Data(const unsigned char* p, uint32_t n) {
    m_stream.push_back(HeaderLowByte(DataHeader(n)));
    m_stream.push_back(HeaderHighByte(DataHeader(n)));
    m_stream.insert(m_stream.end(), p, p + n);
    m_frameEnds.push_back(m_stream.size());
    if (m_open) {
        m_sends.push_back({n, Fnv1a32(p, n)});
        m_payloads.insert(m_payloads.end(), p, p + n);
        m_bytes += n;
    }
    return *this;
}

Job& Job::RandomData(Rng& rng, uint32_t n) {
    Bytes b(n);
    rng.Fill(b.data(), n);
    return Data(b.data(), n);
}

// Adds no frame end and no expected call, so FrameEnds() and Sends() describe only what the other
// methods added.
Job& Job::Raw(const unsigned char* p, size_t n) {
    m_stream.insert(m_stream.end(), p, p + n);
    return *this;
}

Job RandomJob(Rng& rng, uint64_t bytes, uint32_t minFrame, uint32_t maxFrame, bool sync) {
    Job job;
    job.Open();
    uint64_t done = 0;
    while (done < bytes) {
        uint32_t n = rng.Range(minFrame, maxFrame);
        // The last frame is cut to reach the exact total and may be shorter than minFrame: 100
        // bytes with frames of 40 give 40, 40 and 20. maxFrame must be above 0, or the total is
        // never reached.
        if (n > bytes - done) n = static_cast<uint32_t>(bytes - done);
        job.RandomData(rng, n);
        done += n;
    }
    job.Close();
    if (sync) job.Sync();
    return job;
}

// An empty buffer passes, so the caller has to check the size as well.
bool IsPatternPrefix(const Bytes& got, uint64_t offset) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != PatternByte(offset + i)) return false;
    return true;
}

// Chunks ignore frame borders, so a header or payload may be split between writes and the
// receiving side has to put it together. Each write is timed as a step of its own, and the first
// failure ends the run.
bool WriteChunked(Scenario& sc, HostPipe& pipe, const Bytes& stream, Rng& rng, uint32_t minChunk,
                  uint32_t maxChunk) {
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t n = rng.Range(minChunk, maxChunk);
        if (n > stream.size() - pos) n = stream.size() - pos;
        DWORD start = GetTickCount();
        bool ok = pipe.Write(stream.data() + pos, n);
        sc.Stepped(Elapsed(start));
        if (!CHECK(sc, ok, "write of %zu bytes at offset %zu failed (error %lu)", n, pos, pipe.LastError()))
            return false;
        pos += n;
    }
    return true;
}

// ---- The engine's record ---------------------------------------------------------------

namespace {
const wchar_t* const kEngineSwitches[] = {
    kEnvLoadDelayMs, kEnvWindow,      kEnvSendReply,     kEnvStatus,      kEnvOpenReply,
    kEnvOpenPattern, kEnvCloseReply,  kEnvSpool,         kEnvCountOnly,   kEnvRecordEmptyReceive,
    kEnvQuitOnOpen,  kEnvInitDelayMs, kEnvReceiveExtra,  kEnvSendDelayMs, kEnvReceiveEndless,
    kEnvReceiveOverreport,
};
}  // namespace

EngineUnderTest::EngineUnderTest() {
    for (const wchar_t* name : kEngineSwitches) SetEnvironmentVariableW(name, nullptr);
    // The process id keeps the record apart from those of other test processes running at the same
    // time.
    m_name = L"GXRelRecord." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount());
    // The engine finds the record through this variable, so the object has to exist before the
    // engine is loaded.
    SetEnvironmentVariableW(kEnvRecord, m_name.c_str());
    m_record.Open(m_name);
}

EngineUnderTest::~EngineUnderTest() {
    for (const wchar_t* name : kEngineSwitches) SetEnvironmentVariableW(name, nullptr);
    SetEnvironmentVariableW(kEnvRecord, nullptr);
}

void EngineUnderTest::Set(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }
void EngineUnderTest::Set(const wchar_t* name, DWORD value) { Set(name, std::to_wstring(value).c_str()); }

EngineUnderTest::Mark EngineUnderTest::Take() const {
    Mark m;
    m.counters = m_record.Counters();
    // Taken from the copied counters and not read again, so both parts of the mark describe the
    // same moment.
    m.entries = m.counters.entryCount;
    return m;
}

namespace {
std::wstring EnginePath() { return Opt().binDir + L"\\GXClnt.dll"; }
}  // namespace

// A failed load leaves a null handle, which callers can see through Held().
EngineHold::EngineHold() : m_h(LoadLibraryW(EnginePath().c_str())) {}
EngineHold::~EngineHold() {
    if (m_h) FreeLibrary(m_h);
}

// Measure while no EngineHold is alive: with the DLL held, these loads would only raise and lower
// its reference count. The result is signed because private memory can also shrink.
long long EngineHold::Cost(int loads) {
    size_t before = MeasureUsage().privateBytes;
    for (int i = 0; i < loads; ++i) FreeLibrary(LoadLibraryW(EnginePath().c_str()));
    return static_cast<long long>(MeasureUsage().privateBytes) - static_cast<long long>(before);
}

bool CheckJobExact(Scenario& sc, EngineUnderTest& engine, const EngineUnderTest::Mark& mark, const Job& job,
                   const char* what) {
    const EngineCounters before = mark.counters;
    const EngineCounters after = engine.Counters();
    // Any failed CHECK below raises this count, so comparing it at the end gives the verdict
    // without collecting each result.
    int failures = sc.Failures();
    const uint64_t sends = after.calls[kCallSend] - before.calls[kCallSend];
    CHECK(sc, sends == job.Sends().size(), "%s: %llu SendDLL calls, expected %zu", what,
          static_cast<unsigned long long>(sends), job.Sends().size());
    const uint64_t bytes = after.sendBytes - before.sendBytes;
    CHECK(sc, bytes == job.PayloadBytes(), "%s: %llu payload bytes reached the engine, expected %llu", what,
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(job.PayloadBytes()));
    // The engine's checksum runs on over all jobs, so the expected value continues from the one at
    // the mark. Before the first payload byte the record shows 0, not the FNV start value, hence
    // the choice here and the zero for a record still without bytes.
    uint64_t h = before.sendBytes ? before.sendChecksum : kFnv64Offset;
    uint64_t expect = Fnv1a64(job.Payloads().data(), job.Payloads().size(), h);
    if (after.sendBytes == 0) expect = 0;
    CHECK(sc, after.sendChecksum == expect, "%s: running checksum of the payloads %016llx, expected %016llx", what,
          static_cast<unsigned long long>(after.sendChecksum), static_cast<unsigned long long>(expect));
    const uint64_t opens = after.calls[kCallOpen] - before.calls[kCallOpen];
    const uint64_t closes = after.calls[kCallClose] - before.calls[kCallClose];
    CHECK(sc, opens == job.Opens(), "%s: %llu OpenDLL calls, expected %u", what,
          static_cast<unsigned long long>(opens), job.Opens());
    CHECK(sc, closes == job.Closes(), "%s: %llu CloseDLL calls, expected %u", what,
          static_cast<unsigned long long>(closes), job.Closes());
    CHECK(sc, after.nullPointerCalls == before.nullPointerCalls, "%s: the engine got a null pointer", what);

    // Each call in order, as far as the record kept entries.
    std::vector<EngineCall> all = engine.Record().Calls();
    // k counts sends while i also passes over other calls. If the record holds fewer entries than
    // the job has sends, the loop just ends early; the totals above still cover the rest.
    size_t k = 0;
    for (size_t i = mark.entries; i < all.size(); ++i) {
        if (all[i].kind != kCallSend) continue;
        if (k >= job.Sends().size()) {
            CHECK(sc, false, "%s: SendDLL call %zu was not in the job (length %u)", what, k, all[i].length);
            break;
        }
        const Job::Send& want = job.Sends()[k];
        if (!CHECK(sc, all[i].length == want.length && all[i].checksum == want.checksum,
                   "%s: SendDLL call %zu got %u bytes #%08x, expected %u bytes #%08x", what, k, all[i].length,
                   all[i].checksum, want.length, want.checksum))
            break;
        ++k;
    }
    bool exact = sc.Failures() == failures;
    if (exact) {
        ++sc.Fig().jobs;
        sc.Fig().bytesToEngine += job.PayloadBytes();
    }
    return exact;
}

void SetReply(Reply reply) {
    EngineUnderTest::Set(kEnvSendReply, reply == Reply::Echo ? L"echo" : reply == Reply::Status ? L"status" : nullptr);
    // These are the two hex bytes of "OK", which ExpectedReplies counts once per data frame;
    // change both together.
    EngineUnderTest::Set(kEnvStatus, reply == Reply::Status ? L"4F4B" : nullptr);
}

namespace {
// The bytes the host is to get back for a job's data frames.
Bytes ExpectedReplies(const Job& job, Reply reply) {
    if (reply == Reply::Echo) return job.Payloads();
    Bytes b;
    if (reply == Reply::Status)
        for (size_t i = 0; i < job.Sends().size(); ++i) b.insert(b.end(), {'O', 'K'});
    return b;
}
}  // namespace

bool RunExactJobOn(Scenario& sc, EngineUnderTest& engine, HostPipe& host, Rng& rng, uint64_t bytes,
                   uint32_t maxFrame, const char* what, Reply reply) {
    Job job;
    job.Open();
    for (uint64_t done = 0; done < bytes;) {
        uint32_t n = rng.Range(0, maxFrame);
        if (n > bytes - done) n = static_cast<uint32_t>(bytes - done);
        job.RandomData(rng, n);
        done += n;
    }
    const size_t dataEnd = job.Stream().size();
    job.Close().Sync();
    EngineUnderTest::Mark mark = engine.Take();
    const uint64_t before = host.Received();

    Bytes head(job.Stream().begin(), job.Stream().begin() + dataEnd);
    Bytes tail(job.Stream().begin() + dataEnd, job.Stream().end());
    if (!WriteChunked(sc, host, head, rng, 1, 65536)) return false;
    // Replies come only while the channel is open: all of them before CLOSE.
    const Bytes replies = ExpectedReplies(job, reply);
    DWORD start = GetTickCount();
    bool back = host.WaitReceived(before + replies.size(), kStepMs + static_cast<DWORD>(replies.size() / 8));
    sc.Stepped(Elapsed(start));
    CHECK(sc, back, "%s: %llu of %zu reply bytes came back", what,
          static_cast<unsigned long long>(host.Received() - before), replies.size());
    if (!WriteChunked(sc, host, tail, rng, 1, 4)) return false;
    start = GetTickCount();
    bool acked = host.WaitReceived(before + replies.size() + 1);
    sc.Stepped(Elapsed(start));
    Bytes got = host.Copy();
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(before));
    CHECK(sc, acked && got.size() == replies.size() + 1 && got.back() == kSyncAcknowledge,
          "%s: %zu bytes came back, expected %zu replies and the acknowledgement", what, got.size(),
          replies.size());
    if (got.size() >= replies.size()) {
        CHECK(sc, std::equal(replies.begin(), replies.end(), got.begin()),
              "%s: the replies differ from what the engine was to send", what);
        sc.Fig().bytesToHost += replies.size();
    }
    return CheckJobExact(sc, engine, mark, job, what);
}

bool RunExactJob(Scenario& sc, EngineUnderTest& engine, const std::wstring& pipe, Rng& rng, uint64_t bytes,
                 uint32_t maxFrame, const char* what, Reply reply) {
    HostPipe host;
    DWORD start = GetTickCount();
    bool connected = host.Connect(pipe);
    sc.Stepped(Elapsed(start));
    if (!CHECK(sc, connected, "%s: connect failed (error %lu)", what, host.LastError())) return false;
    ++sc.Fig().connections;
    bool ok = RunExactJobOn(sc, engine, host, rng, bytes, maxFrame, what, reply);
    host.Close();
    return ok;
}

bool ServesAJob(Scenario& sc, Bridge& dll, EngineUnderTest& engine, const std::wstring& pipe, Rng& rng,
                uint64_t bytes, const char* what) {
    if (!dll.EntryOk(pipe)) return false;
    bool exact = RunExactJob(sc, engine, pipe, rng, bytes, kMaxFramePayload, what);
    return dll.StopOk(pipe) && exact;
}

bool SyncAnswers(Scenario& sc, const std::wstring& pipe) {
    HostPipe host;
    DWORD start = GetTickCount();
    bool ok = host.Connect(pipe);
    if (!CHECK(sc, ok, "SYNC check: connect failed (error %lu)", host.LastError())) return false;
    ++sc.Fig().connections;
    Bytes msg = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
    ok = host.Write(msg) && host.WaitReceived(1);
    sc.Stepped(Elapsed(start));
    Bytes got = host.Copy();
    return CHECK(sc, ok && got.size() == 1 && got[0] == kSyncAcknowledge, "SYNC check: %zu bytes back, first %02x",
                 got.size(), got.empty() ? 0 : got[0]);
}

// ---- Processes, pipes, registry ----------------------------------------------------------

std::vector<DWORD> RundllChildren() {
    std::vector<DWORD> pids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W e;
    // Process32FirstW fails unless the structure's size is filled in.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
        if (e.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(e.szExeFile, L"rundll32.exe") == 0)
            pids.push_back(e.th32ProcessID);
    CloseHandle(snap);
    return pids;
}

bool ProcessEnded(DWORD pid, DWORD timeoutMs) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process id that cannot be opened is taken as ended. One that has exited but still has open
    // handles can be opened, and its handle is already signalled.
    if (!h) return true;
    bool ended = WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

bool KillProcess(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    // TerminateProcess only starts the end of the process, so this waits until it is really gone.
    bool ok = TerminateProcess(h, 9) && WaitForSingleObject(h, kStepMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
}

bool MutexExists(const std::wstring& name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!h) return false;
    // Closed at once, because an open handle would itself keep the mutex alive and falsify later
    // checks. Opening it does not take ownership.
    CloseHandle(h);
    return true;
}

namespace {
const wchar_t kGalvexKey[] = L"Software\\Galvex\\GXClnRD";
std::mutex g_valuesLock;
std::vector<std::wstring>& ValuesSet() {
    static std::vector<std::wstring>* v = new std::vector<std::wstring>;  // usable from any exit path
    return *v;
}
void Remember(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_valuesLock);
    ValuesSet().push_back(name);
}
void Forget(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_valuesLock);
    auto& v = ValuesSet();
    // Removes all entries of that name, duplicates included; the destructor has deleted the
    // registry value by then.
    v.erase(std::remove(v.begin(), v.end(), name), v.end());
}
}  // namespace

GalvexValue::GalvexValue(const wchar_t* name, DWORD value) : m_name(name) {
    // Noted before the value is written, so there is no moment when it exists without the watchdog
    // knowing of it. The destructor keeps the same rule in reverse: delete first, then forget.
    Remember(m_name);
    gxtest::RegSetDword(kGalvexKey, name, value);
}

GalvexValue::GalvexValue(const wchar_t* name, const std::wstring& value) : m_name(name) {
    Remember(m_name);
    gxtest::RegSetString(kGalvexKey, name, value);
}

void GalvexValue::SetDword(DWORD value) { gxtest::RegSetDword(kGalvexKey, m_name.c_str(), value); }

GalvexValue::~GalvexValue() {
    gxtest::RegDeleteValueAt(kGalvexKey, m_name.c_str());
    Forget(m_name);
}

// Called by the watchdog only: no lock, the hung thread may hold it.
void RemoveGalvexValuesSetByThisRun() {
    for (const std::wstring& name : ValuesSet()) gxtest::RegDeleteValueAt(kGalvexKey, name.c_str());
}

}  // namespace rel
