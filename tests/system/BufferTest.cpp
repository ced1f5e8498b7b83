// CBuffer: exact-size storage, zeroing rules of Allocate and Resize, and what
// a failed allocation leaves behind.
#include <gtest/gtest.h>

#include <vector>

#include "system/Buffer.h"
#include "system/WinHandle.h"
#include "tests/system/SystemTestUtil.h"

using Galvex::System::Types::CBuffer;

namespace {

enum class Op { Allocate, Resize, Free };
// How the data pointer must relate to the one held before the operation: the same, non-null, or
// null.
enum class Storage { Kept, New, None };

// One row of the table: the starting state, the operation, and the state expected after it. The
// result of a Free row is always true, because the test sets it itself.
struct BufferCase {
    const char* what;
    DWORD setupCapacity;  // 0: start empty; else Allocate, fill with 0xA0 + i
    DWORD setupSize;      // then Resize to this size (within the capacity)
    Op op;
    DWORD n;
    bool failAllocation;  // the op's array allocation fails
    bool result;
    DWORD size, capacity;
    Storage storage;
    std::vector<unsigned char> bytes;  // expected contents over the whole capacity
};

// Builds the expected contents: the setup pattern up to the smaller of count and zerosFrom, then
// zeros up to total. Filled(8, 3, 10) gives A0 A1 A2 and seven zeros. That smaller value must not
// exceed total, or the loop writes past the vector.
std::vector<unsigned char> Filled(DWORD count, DWORD zerosFrom, DWORD total) {
    std::vector<unsigned char> v(total, 0);
    for (DWORD i = 0; i < count && i < zerosFrom; ++i) v[i] = static_cast<unsigned char>(0xA0 + i);
    return v;
}

// Placeholder for rows that end without storage; their contents are never compared. Both constants
// stand above the table because its rows copy them during initialisation, which runs in order of
// definition.
const std::vector<unsigned char> kNone;
const std::vector<unsigned char> kZero8(8, 0);

// The setup size matters in the rows with 8 and 3. Growing to 6 within the capacity expects A0 to
// A5 and two zeros, so bytes 3 to 5 are not cleared when they come into use. Growing to 10 moves
// to new storage and expects only A0 to A2, as bytes past the old size are not carried over.
const BufferCase kBufferCases[] = {
    {"Allocate(0) on empty", 0, 0, Op::Allocate, 0, false, false, 0, 0, Storage::None, kNone},
    {"Allocate(0) keeps everything", 8, 8, Op::Allocate, 0, false, false, 8, 8, Storage::Kept, Filled(8, 8, 8)},
    {"Allocate on empty", 0, 0, Op::Allocate, 8, false, true, 8, 8, Storage::New, kZero8},
    {"Allocate within capacity zeroes all", 8, 8, Op::Allocate, 3, false, true, 3, 8, Storage::Kept, kZero8},
    {"Allocate above capacity is exact", 8, 8, Op::Allocate, 13, false, true, 13, 13, Storage::New,
     std::vector<unsigned char>(13, 0)},
    {"Allocate failure frees", 8, 8, Op::Allocate, 16, true, false, 0, 0, Storage::None, kNone},
    {"Resize(0) zeroes, keeps storage", 8, 8, Op::Resize, 0, false, true, 0, 8, Storage::Kept, kZero8},
    {"Resize(0) on empty", 0, 0, Op::Resize, 0, false, true, 0, 0, Storage::None, kNone},
    {"Resize down zeroes the tail", 8, 8, Op::Resize, 5, false, true, 5, 8, Storage::Kept, Filled(8, 5, 8)},
    {"Resize up within capacity", 8, 3, Op::Resize, 6, false, true, 6, 8, Storage::Kept, Filled(8, 6, 8)},
    {"Resize above capacity keeps contents", 8, 8, Op::Resize, 12, false, true, 12, 12, Storage::New,
     Filled(8, 8, 12)},
    {"Resize above capacity copies only size bytes", 8, 3, Op::Resize, 10, false, true, 10, 10, Storage::New,
     Filled(8, 3, 10)},
    {"Resize on empty", 0, 0, Op::Resize, 4, false, true, 4, 4, Storage::New, std::vector<unsigned char>(4, 0)},
    {"Resize failure changes nothing", 8, 8, Op::Resize, 16, true, false, 8, 8, Storage::Kept, Filled(8, 8, 8)},
    {"Free", 8, 8, Op::Free, 0, false, true, 0, 0, Storage::None, kNone},
};

}  // namespace

TEST(Buffer, OperationTable) {
    for (const BufferCase& c : kBufferCases) {
        SCOPED_TRACE(c.what);
        CBuffer<unsigned char> b;
        // Rows with capacity 0 skip the setup, so the operation meets a buffer that never had
        // storage.
        if (c.setupCapacity) {
            ASSERT_TRUE(b.Allocate(c.setupCapacity));
            for (DWORD i = 0; i < c.setupCapacity; ++i) b.GetData()[i] = static_cast<unsigned char>(0xA0 + i);
            ASSERT_TRUE(b.Resize(c.setupSize));
            // Resize within the capacity zeroed the bytes past the size: restore them,
            // so the case shows what the operation under test zeroes.
            for (DWORD i = 0; i < c.setupCapacity; ++i) b.GetData()[i] = static_cast<unsigned char>(0xA0 + i);
        }
        // Taken after the setup, whose own calls may set the pointer.
        const unsigned char* before = b.GetData();
        bool result;
        {
            // The inner block limits the object's life to the one operation; the vectors built by
            // the checks below allocate outside it.
            systest::FailAllocation fail(c.failAllocation ? 1 : 0);
            switch (c.op) {
            case Op::Allocate: result = b.Allocate(c.n); break;
            case Op::Resize: result = b.Resize(c.n); break;
            default: b.Free(); result = true; break;
            }
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(b.GetSize(), c.size);
        EXPECT_EQ(b.GetCapacity(), c.capacity);
        switch (c.storage) {
        case Storage::None: EXPECT_EQ(b.GetData(), nullptr); break;
        case Storage::Kept: EXPECT_EQ(b.GetData(), before); break;
        // Not compared with the old pointer: once the old block is freed, the allocator may hand
        // out the same address again.
        case Storage::New: EXPECT_NE(b.GetData(), nullptr); break;
        }
        if (b.GetData()) {
            // Compares the whole capacity, not just the size, so that stale bytes past the size
            // show up. A row whose vector has the wrong length ends the test here, and the later
            // rows do not run.
            ASSERT_EQ(c.bytes.size(), b.GetCapacity());
            EXPECT_EQ(std::vector<unsigned char>(b.GetData(), b.GetData() + b.GetCapacity()), c.bytes);
        }
    }
}

TEST(WinHandle, ZeroAndAllBitsSetAreNoHandle) {
    CKernelHandle none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Get(), INVALID_HANDLE_VALUE);
    CKernelHandle zero(nullptr);
    EXPECT_FALSE(zero.IsValid());

    // The raw value stays in ev so that the handle can be probed after its owner has closed it.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    {
        CKernelHandle owner;
        owner.Attach(ev);
        EXPECT_TRUE(owner.IsValid());
        // Set directly before Release, so that a change of the last error can only come from that
        // call.
        SetLastError(1234);
        owner.Release();  // closes, keeps the caller's last error
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_EQ(owner.Get(), INVALID_HANDLE_VALUE);
    }
    // Nothing may open a handle between the close and this probe, since Windows can reuse the
    // value and SetEvent would then reach another object.
    EXPECT_FALSE(SetEvent(ev));  // closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}
