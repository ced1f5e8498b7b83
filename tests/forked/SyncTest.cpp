// Mutex names derived from the pipe name, CMutex and CSyncLock, and the set-up
// and tear-down of the process's pair of mutex objects.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <initializer_list>

#include "forked/RunDllGXClnRd.h"
#include "tests/common/TestUtil.h"
#include "tests/forked/ForkTestUtil.h"

using Galvex::System::Synchronization::CMutex;
using Galvex::System::Synchronization::CSyncLock;
using Galvex::System::Synchronization::CSyncObject;
using forkedtest::HasLine;
using forkedtest::LogMark;
using forkedtest::MessagesSince;
using forkedtest::MutexHeldElsewhere;
using forkedtest::ScopedThread;

static const wchar_t kTag[] = L"RunDllGXClnRd";

// ---- Names ---------------------------------------------------------------------

TEST(SyncNames, RemainderAndMutexNames) {
    // The mutex names take the remainder with each backslash as "/": a
    // kernel object name holds none after its namespace. Names without one
    // are taken as they are.
    struct Case {
        const wchar_t* pipe;
        const wchar_t* remainder;
        const wchar_t* inMutexNames;
    } cases[] = {
        {L"\\\\.\\pipe\\Abc", L"Abc", L"Abc"},
        {L"Abc", L"Abc", L"Abc"},                                                   // no prefix: the whole name
        {L"\\\\.\\pipe\\A\\\\.\\pipe\\B", L"A\\\\.\\pipe\\B", L"A//./pipe/B"},  // only the first occurrence
        {L"x\\\\.\\pipe\\Abc", L"xAbc", L"xAbc"},                                   // the occurrence may lie anywhere
        {L"\\\\.\\PIPE\\Abc", L"\\\\.\\PIPE\\Abc", L"//./PIPE/Abc"},                // case-sensitive
        {L"\\\\.\\pipe", L"\\\\.\\pipe", L"//./pipe"},                              // prefix without its last backslash
        {L"\\\\.\\pipe\\a\\b", L"a\\b", L"a/b"},                                       // a sub-path
        {L"\\\\.\\pipe\\", L"", L""},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pipe " << forkedtest::WideToAnsi(c.pipe));
        EXPECT_EQ(SyncNameRemainder(c.pipe), c.remainder);
        EXPECT_EQ(StartMutexName(c.pipe), std::wstring(L"Global\\GxClientStartSync.") + c.inMutexNames);
        EXPECT_EQ(StopMutexName(c.pipe), std::wstring(L"Global\\GxClientStopSync.") + c.inMutexNames);
    }
    EXPECT_EQ(StartMutexName(L"\\\\.\\pipe\\Abc"), L"Global\\GxClientStartSync.Abc");
    EXPECT_EQ(StopMutexName(L"\\\\.\\pipe\\Abc"), L"Global\\GxClientStopSync.Abc");
}

// ---- CSyncLock over a scripted object ----------------------------------------------------

class FakeSyncObject final : public CSyncObject {
public:
    // The result is fixed for the life of the object, so repeated locks on one fake end the same
    // way.
    explicit FakeSyncObject(DWORD waitResult) : m_dwWaitResult(waitResult) {}
    // Success means WAIT_OBJECT_0 and nothing else. WAIT_ABANDONED therefore gives false here
    // although it stands for ownership, which is the distinction the CSyncLock tests turn on.
    bool Lock(DWORD timeoutMs) override { return Wait(timeoutMs) == WAIT_OBJECT_0; }
    bool TryLock() override { return Lock(0); }
    void Unlock() override { ++unlocks; }
    void SetUserData(int data) override { m_nData = data; }
    int GetUserData() override { return m_nData; }
    // Lock and TryLock both end up here, so `waits` counts them too. Nothing blocks: even INFINITE
    // returns the scripted result at once.
    DWORD Wait(DWORD timeoutMs) override {
        ++waits;
        lastTimeout = timeoutMs;
        return m_dwWaitResult;
    }
    int waits = 0;
    int unlocks = 0;
    DWORD lastTimeout = 0;

private:
    DWORD m_dwWaitResult;
    int m_nData = 0;
};

// The count has to follow ownership, not the return value. With WAIT_ABANDONED both locks return
// false, yet the count goes 1, then 2, and the end of the scope releases twice. With WAIT_TIMEOUT
// it stays 0 and nothing is released.
TEST(SyncLock, CountsHoldsAndReleasesThemAtTheEnd) {
    struct Case {
        const char* what;
        DWORD waitResult;
        bool result;
        DWORD countAfterOneLock;
    } cases[] = {
        {"clean acquisition", WAIT_OBJECT_0, true, 1},
        {"abandoned acquisition is owned", WAIT_ABANDONED, false, 1},
        {"time-out holds nothing", WAIT_TIMEOUT, false, 0},
        {"failed wait holds nothing", WAIT_FAILED, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the scope of the lock, so that its counters can still be read after the
        // lock's destructor has run.
        FakeSyncObject object(c.waitResult);
        {
            CSyncLock lock(&object);
            EXPECT_EQ(lock.GetCount(), 0u);
            EXPECT_EQ(lock.Lock(1234), c.result);
            EXPECT_EQ(object.lastTimeout, 1234u);
            EXPECT_EQ(lock.GetCount(), c.countAfterOneLock);
            EXPECT_EQ(lock.Lock(INFINITE), c.result);
            EXPECT_EQ(lock.GetCount(), 2 * c.countAfterOneLock);
            EXPECT_EQ(object.unlocks, 0);
        }
        EXPECT_EQ(object.waits, 2);
        EXPECT_EQ(object.unlocks, static_cast<int>(2 * c.countAfterOneLock));
    }
}

// Traces the releases that reach the object: 0, 1, 1, 2. An Unlock without a hold must not be
// passed on, because on a real mutex it could give up a hold that the same thread took somewhere
// else.
TEST(SyncLock, UnlockReleasesOnlyWhatItHolds) {
    FakeSyncObject object(WAIT_OBJECT_0);
    {
        CSyncLock lock(&object);
        lock.Unlock();  // nothing held yet
        EXPECT_EQ(object.unlocks, 0);
        ASSERT_TRUE(lock.Lock(0));
        lock.Unlock();
        EXPECT_EQ(object.unlocks, 1);
        EXPECT_EQ(lock.GetCount(), 0u);
        lock.Unlock();
        EXPECT_EQ(object.unlocks, 1);
        ASSERT_TRUE(lock.Lock(0));
    }
    EXPECT_EQ(object.unlocks, 2);  // the destructor released the one hold left
}

// The Unlock at the end and the destructor after it must both get by without touching the null
// pointer.
TEST(SyncLock, NullObjectLocksNothing) {
    CSyncLock lock(nullptr);
    EXPECT_FALSE(lock.Lock(0));
    EXPECT_EQ(lock.GetCount(), 0u);
    lock.Unlock();
}

// ---- CMutex on real kernel mutexes ----------------------------------------------------

static bool OtherThreadCanTake(CMutex& mutex) {
    bool taken = false;
    // The attempt needs a thread of its own, since a thread that owns a Win32 mutex can always
    // acquire it again. What it takes it also gives back in that thread; otherwise the mutex would
    // be abandoned when the thread ends.
    ScopedThread t([&] {
        taken = mutex.TryLock();
        if (taken) mutex.Unlock();
    });
    // `taken` is written by the other thread through a reference, so it may be read only after the
    // join.
    EXPECT_TRUE(t.Join(5000));
    return taken;
}

TEST(Mutex, OwnershipIsPerThreadAndCounted) {
    CMutex mutex(gxtest::UniqueName(L"Global\\gxforked.mutex").c_str());
    ASSERT_TRUE(mutex.IsValid());
    mutex.SetUserData(42);
    EXPECT_EQ(mutex.GetUserData(), 42);

    // Two acquisitions need two releases. After the first Unlock one hold is left and the other
    // thread is still kept out; the second Unlock frees the mutex.
    ASSERT_TRUE(mutex.TryLock());
    ASSERT_TRUE(mutex.Lock(0));  // the owner acquires again at once
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    mutex.Unlock();
    EXPECT_FALSE(OtherThreadCanTake(mutex));  // still owned once
    mutex.Unlock();
    EXPECT_TRUE(OtherThreadCanTake(mutex));
}

TEST(Mutex, HeldElsewhereTimesOutAndNonOwnerReleaseChangesNothing) {
    CMutex mutex(gxtest::UniqueName(L"Global\\gxforked.mutex").c_str());
    ASSERT_TRUE(mutex.IsValid());
    MutexHeldElsewhere owner(mutex);
    ASSERT_TRUE(owner.Held());
    EXPECT_FALSE(mutex.TryLock());
    EXPECT_FALSE(mutex.Lock(30));
    // Wait hands back the raw wait code, where Lock and TryLock reduce it to true or false.
    EXPECT_EQ(mutex.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    mutex.Unlock();  // not the owner: refused
    EXPECT_FALSE(mutex.TryLock());
    ASSERT_TRUE(owner.Release());
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST(Mutex, AbandonedAcquisitionReportsFalseButOwns) {
    CMutex mutex(gxtest::UniqueName(L"Global\\gxforked.mutex").c_str());
    ASSERT_TRUE(mutex.IsValid());
    {
        // The kernel marks a mutex as abandoned when the owning thread ends, so the join has to
        // come before the next attempt.
        ScopedThread owner([&] { mutex.Lock(INFINITE); });  // ends while owning it
        ASSERT_TRUE(owner.Join(5000));
    }
    // False does not mean "not owned" here: the kernel has given the mutex to this thread and only
    // reports how the last owner left it. The Unlock below is therefore required. It also clears
    // the abandoned state, so the other thread then gets a normal acquisition.
    EXPECT_FALSE(mutex.Lock(1000));  // WAIT_ABANDONED
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    mutex.Unlock();
    EXPECT_TRUE(OtherThreadCanTake(mutex));

    {
        ScopedThread owner([&] { mutex.Lock(INFINITE); });
        ASSERT_TRUE(owner.Join(5000));
    }
    {
        CSyncLock lock(&mutex);
        EXPECT_FALSE(lock.Lock(1000));
        EXPECT_EQ(lock.GetCount(), 1u);
        EXPECT_FALSE(OtherThreadCanTake(mutex));
    }
    EXPECT_TRUE(OtherThreadCanTake(mutex));  // the holder gave the abandoned mutex back
}

TEST(Mutex, WithoutHandleNothingIsCalled) {
    // A name that an event already has cannot become a mutex.
    std::wstring name = gxtest::UniqueName(L"Global\\gxforked.event");
    // Events and mutexes share one namespace, so CreateMutexW fails with ERROR_INVALID_HANDLE on
    // this name. The event has to stay open until the end, because the name disappears with its
    // last handle.
    HANDLE blocker = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(blocker, nullptr);
    SetLastError(0);
    CMutex mutex(name.c_str());
    // Read straight after the constructor, before another call can replace the error code. The
    // zero set beforehand rules out a code left over from earlier.
    DWORD error = GetLastError();
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(mutex.Lock(INFINITE));
    EXPECT_FALSE(mutex.TryLock());
    EXPECT_EQ(mutex.Wait(0), WAIT_FAILED);
    mutex.Unlock();
    CSyncLock lock(&mutex);
    EXPECT_FALSE(lock.Lock(0));
    EXPECT_EQ(lock.GetCount(), 0u);
    CloseHandle(blocker);
}

// ---- Set-up and tear-down ------------------------------------------------------

class Synchronization : public ::testing::Test {
protected:
    void SetUp() override {
        // The pair belongs to the process. A pointer left by an earlier test would make the next
        // set-up report that it was done already, so the test stops here instead.
        ASSERT_EQ(g_pStartMutex, nullptr);
        ASSERT_EQ(g_pStopMutex, nullptr);
        pipe = gxtest::UniquePipeName(L"gxforked.sync");
    }
    void TearDown() override {
        CleanupSynchronization();
        for (HANDLE h : blockers) CloseHandle(h);
    }
    // Makes CreateMutexW fail for that name: an event holds it.
    void Block(const std::wstring& name) {
        // The handle goes into `blockers` and stays open, since closing it would free the name. A
        // failed ASSERT leaves only this helper, not the test that called it.
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(h, nullptr);
        blockers.push_back(h);
    }
    std::wstring pipe;
    // Owned by the fixture and closed in TearDown. A test that closes a handle early must also
    // remove it from here, or it would be closed twice.
    std::vector<HANDLE> blockers;
};

TEST_F(Synchronization, SetupCreatesBothAndASecondSetupChangesNothing) {
    size_t mark = LogMark();
    ASSERT_TRUE(SetupSynchronization(pipe.c_str()));
    std::vector<std::wstring> expected = {
        L"Creating client start mutex: " + StartMutexName(pipe), L"Successful.",
        L"Creating client stop mutex: " + StopMutexName(pipe), L"Successful."};
    EXPECT_EQ(MessagesSince(mark, kTag), expected);
    ASSERT_NE(g_pStartMutex, nullptr);
    ASSERT_NE(g_pStopMutex, nullptr);
    EXPECT_TRUE(g_pStartMutex->IsValid());
    EXPECT_TRUE(g_pStopMutex->IsValid());
    EXPECT_TRUE(IsStopMutexValid());

    // Kept so that the later checks can show that neither a repeated nor a refused set-up replaces
    // the objects.
    CMutex* start = g_pStartMutex;
    CMutex* stop = g_pStopMutex;
    mark = LogMark();
    EXPECT_TRUE(SetupSynchronization(pipe.c_str()));
    EXPECT_EQ(MessagesSince(mark, kTag),
              std::vector<std::wstring>{L"Synchronization was already (partially?) set up for '" + pipe + L"'"});
    EXPECT_EQ(g_pStartMutex, start);
    EXPECT_EQ(g_pStopMutex, stop);

    // Another pipe name is refused while this one's pair is set up.
    const std::wstring other = gxtest::UniquePipeName(L"gxforked.sync");
    mark = LogMark();
    SetLastError(0);
    EXPECT_FALSE(SetupSynchronization(other.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(MessagesSince(mark, kTag),
              std::vector<std::wstring>{L"SetupSynchronization: set up for '" + pipe + L"', '" + other +
                                        L"' is refused with ERROR_TOO_MANY_OPEN_FILES"});
    EXPECT_EQ(g_pStartMutex, start);
    EXPECT_EQ(g_pStopMutex, stop);
    EXPECT_TRUE(g_pStopMutex->IsValid());

    mark = LogMark();
    EXPECT_TRUE(CleanupSynchronization());
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);
    EXPECT_TRUE(MessagesSince(mark, kTag).empty());
}

TEST_F(Synchronization, SetupOpensMutexesThatExistAlready) {
    // Another owner of the same named mutexes, as the host is for the child.
    CMutex otherStart(StartMutexName(pipe).c_str());
    CMutex otherStop(StopMutexName(pipe).c_str());
    // Only the stop mutex is held. The failing TryLock on g_pStopMutex below then shows that
    // set-up opened this same kernel object. CreateMutexW returns a valid handle for an existing
    // mutex but sets ERROR_ALREADY_EXISTS, so that code alone must not count as a failure.
    MutexHeldElsewhere owner(otherStop);
    ASSERT_TRUE(owner.Held());

    size_t mark = LogMark();
    ASSERT_TRUE(SetupSynchronization(pipe.c_str()));
    std::vector<std::wstring> messages = MessagesSince(mark, kTag);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], L"Successful.");
    EXPECT_EQ(messages[3], L"Successful.");
    EXPECT_FALSE(g_pStopMutex->TryLock());  // the same kernel object, held by the other owner
    ASSERT_TRUE(owner.Release());
}

TEST_F(Synchronization, CleanupWithoutSetupDoesNothing) {
    size_t mark = LogMark();
    EXPECT_TRUE(CleanupSynchronization());
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);
    EXPECT_TRUE(MessagesSince(mark, kTag).empty());
    mark = LogMark();
    EXPECT_FALSE(IsStopMutexValid());
    EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"Invalid mutex. Bailing out."});
}

TEST_F(Synchronization, StartMutexFailureLeavesNoStopMutexAndMayBeRetried) {
    Block(StartMutexName(pipe));
    size_t mark = LogMark();
    EXPECT_FALSE(SetupSynchronization(pipe.c_str()));
    std::vector<std::wstring> expected = {L"Creating client start mutex: " + StartMutexName(pipe),
                                          L"Failed with error 0x00000006"};
    EXPECT_EQ(MessagesSince(mark, kTag), expected);
    ASSERT_NE(g_pStartMutex, nullptr);  // stored before it was tested
    EXPECT_FALSE(g_pStartMutex->IsValid());
    EXPECT_EQ(g_pStopMutex, nullptr);
    EXPECT_FALSE(IsStopMutexValid());

    // The state "start failed" lets a later set-up run again.
    CloseHandle(blockers.back());
    blockers.pop_back();
    EXPECT_TRUE(SetupSynchronization(pipe.c_str()));
    EXPECT_TRUE(g_pStartMutex->IsValid());
    EXPECT_TRUE(IsStopMutexValid());
}

// "Stop failed" counts as set up until the pair is torn down: by
// CleanupSynchronization, or by the host's stop for the pipe, which finds no
// stop mutex. Then a set-up runs anew.
TEST_F(Synchronization, StopMutexFailureKeepsTheStartMutexAndLaterSetupsReportDoneUntilATearDown) {
    struct Case {
        const char* what;
        bool byStop;
    } cases[] = {{"CleanupSynchronization", false}, {"the host's stop", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block(StopMutexName(pipe));
        size_t mark = LogMark();
        EXPECT_FALSE(SetupSynchronization(pipe.c_str()));
        std::vector<std::wstring> expected = {L"Creating client start mutex: " + StartMutexName(pipe), L"Successful.",
                                              L"Creating client stop mutex: " + StopMutexName(pipe),
                                              L"Failed with error 0x00000006"};
        EXPECT_EQ(MessagesSince(mark, kTag), expected);
        EXPECT_TRUE(g_pStartMutex->IsValid());
        ASSERT_NE(g_pStopMutex, nullptr);
        EXPECT_FALSE(g_pStopMutex->IsValid());

        EXPECT_TRUE(SetupSynchronization(pipe.c_str()));  // "stop failed" counts as set up
        EXPECT_FALSE(g_pStopMutex->IsValid());
        EXPECT_FALSE(IsStopMutexValid());
        if (c.byStop) {
            mark = LogMark();
            EXPECT_TRUE(StopForkedClient(pipe.c_str()));
            EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"Invalid synchronization object."});
        } else {
            EXPECT_TRUE(CleanupSynchronization());
        }
        EXPECT_EQ(g_pStartMutex, nullptr);
        EXPECT_EQ(g_pStopMutex, nullptr);

        CloseHandle(blockers.back());
        blockers.pop_back();
        EXPECT_TRUE(SetupSynchronization(pipe.c_str()));
        EXPECT_TRUE(IsStopMutexValid());
        EXPECT_TRUE(CleanupSynchronization());
    }
}

TEST_F(Synchronization, UpperCasePrefixStaysInTheNames) {
    std::wstring upper = L"\\\\.\\PIPE\\" + gxtest::UniqueName(L"gxforked.sync");
    // Whether the system takes a name with these backslashes decides the outcome.
    HANDLE probe = CreateMutexW(nullptr, FALSE, StartMutexName(upper).c_str());
    DWORD probeError = GetLastError();
    if (probe != nullptr) CloseHandle(probe);

    size_t mark = LogMark();
    bool ok = SetupSynchronization(upper.c_str());
    std::vector<std::wstring> messages = MessagesSince(mark, kTag);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], L"Creating client start mutex: " + StartMutexName(upper));
    if (probe != nullptr) {
        EXPECT_TRUE(ok);
    } else {
        EXPECT_FALSE(ok);
        wchar_t line[64];
        _snwprintf(line, 64, L"Failed with error 0x%08X", probeError);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], line);
    }
}

// ---- Security of the mutexes ------------------------------------------------------

namespace {

// The SIDs that the object's DACL allows, or why they cannot be read.
::testing::AssertionResult AllowedSids(HANDLE object, std::vector<std::vector<BYTE>>& sids) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                               nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "GetSecurityInfo failed with " << rc;
    if (dacl == nullptr) {
        LocalFree(descriptor);
        return ::testing::AssertionFailure() << "no DACL: anyone may open the object";
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        const BYTE* bytes = static_cast<const BYTE*>(sid);
        sids.emplace_back(bytes, bytes + GetLengthSid(sid));
    }
    LocalFree(descriptor);
    return ::testing::AssertionSuccess();
}

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return {};
    return std::vector<BYTE>(buffer, buffer + size);
}

std::vector<BYTE> TokenUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    std::vector<BYTE> sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        const BYTE* bytes = static_cast<const BYTE*>(user);
        sid.assign(bytes, bytes + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

// Processes of other users must not open and hold the mutexes: each has a
// DACL of its own that allows this account, LocalSystem and the
// Administrators, and nobody else.
TEST_F(Synchronization, MutexesAllowOnlyThisUserSystemAndAdministrators) {
    ASSERT_TRUE(SetupSynchronization(pipe.c_str()));
    const std::vector<std::vector<BYTE>> wanted = {TokenUserSid(), WellKnown(WinLocalSystemSid),
                                                   WellKnown(WinBuiltinAdministratorsSid)};
    for (CMutex* mutex : {g_pStartMutex, g_pStopMutex}) {
        std::vector<std::vector<BYTE>> sids;
        ASSERT_TRUE(AllowedSids(mutex->GetHandle(), sids));
        EXPECT_EQ(sids, wanted);
    }
}

// A mutex of that name that this user may not open (made by someone else
// with a DACL that grants nothing) fails the set-up with the system's error.
TEST_F(Synchronization, MutexThisUserMayNotOpenFailsTheSetupWithItsError) {
    SECURITY_DESCRIPTOR descriptor;
    ACL empty;
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    HANDLE foreign = CreateMutexW(&attributes, FALSE, StartMutexName(pipe).c_str());
    ASSERT_NE(foreign, nullptr);
    blockers.push_back(foreign);
    HANDLE probe = OpenMutexW(SYNCHRONIZE, FALSE, StartMutexName(pipe).c_str());
    if (probe != nullptr) {
        CloseHandle(probe);
        GTEST_SKIP() << "this Wine grants its own user an object whose DACL grants nothing";
    }
    size_t mark = LogMark();
    EXPECT_FALSE(SetupSynchronization(pipe.c_str()));
    std::vector<std::wstring> messages = MessagesSince(mark, kTag);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], L"Failed with error 0x00000005");
}
