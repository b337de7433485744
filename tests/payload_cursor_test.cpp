// The bounds-checked payload view that every packet reader reads through:
// reads at and past the end, views and takes, zero-ended runs, and a view
// over no bytes at all.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PayloadCursor.h"

namespace {

typedef std::vector<unsigned char> Bytes;

TEST(PayloadCursor, ReadsLittleEndianFieldsThatLieWhole) {
    // Each read ends exactly on the ninth byte. U8(8) is 0x09, U16(7) takes 0x08 then 0x09 low
    // byte first to give 0x0908, U32(5) takes bytes 0x06 to 0x09, and U64(1) takes bytes 0x02 to
    // 0x09.
    const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    const PayloadCursor in(bytes.data(), bytes.size());
    EXPECT_EQ(in.U8(8), 0x09u);
    EXPECT_EQ(in.U16(7), 0x0908u);
    EXPECT_EQ(in.U32(5), 0x09080706u);
    EXPECT_EQ(in.U64(1), 0x0908070605040302ull);
    // Reads that end on the last byte are whole, so the view is not marked short.
    EXPECT_FALSE(in.Short());
}

// Every read that reaches one byte past the end gives zero and marks the
// view short; what was read before stays valid.
TEST(PayloadCursor, ReadPastTheEndGivesZeroAndMarksShort) {
    // Every byte is 0xFF, so a zero result can only mean the read was refused, not that it read
    // zeros.
    const Bytes bytes(8, 0xFF);
    struct Case {
        const char* name;
        std::uint64_t (*read)(const PayloadCursor&);
    } cases[] = {
        {"U8 at the end", [](const PayloadCursor& c) -> std::uint64_t { return c.U8(8); }},
        {"U16 straddling", [](const PayloadCursor& c) -> std::uint64_t { return c.U16(7); }},
        {"U32 straddling", [](const PayloadCursor& c) -> std::uint64_t { return c.U32(5); }},
        {"U64 straddling", [](const PayloadCursor& c) -> std::uint64_t { return c.U64(1); }},
        {"offset far past", [](const PayloadCursor& c) -> std::uint64_t { return c.U32(~std::size_t(0) - 1); }},
        {"symbol straddling", [](const PayloadCursor& c) -> std::uint64_t { return c.Symbol(0).symbol[0]; }},
        {"bytes straddling", [](const PayloadCursor& c) -> std::uint64_t { return c.Bytes(4, 5) != nullptr; }},
    };
    // Each case gets a fresh view, so a short mark left by one case cannot make a later case pass.
    // "offset far past" puts the offset near the top of size_t, where offset plus four would wrap.
    // "bytes straddling" asks for five bytes from offset 4 of 8, and the null it gets compares as
    // zero.
    for (const Case& c : cases) {
        const PayloadCursor in(bytes.data(), bytes.size());
        EXPECT_EQ(c.read(in), 0u) << c.name;
        EXPECT_TRUE(in.Short()) << c.name;
    }
}

TEST(PayloadCursor, HasAndWholeEntriesAskWithoutMarking) {
    const Bytes bytes(10, 0);
    const PayloadCursor in(bytes.data(), bytes.size());
    // Has takes the size first and the offset second. An offset of all ones must be refused rather
    // than wrap past zero.
    EXPECT_TRUE(in.Has(10, 0));
    EXPECT_FALSE(in.Has(11, 0));
    EXPECT_FALSE(in.Has(2, ~std::size_t(0)));
    // The results fit the arguments as (offset, entry size, cap). The nine bytes after offset 1
    // hold three whole 3-byte entries, and a cap of 2 cuts that to two. Offset 11 lies past the
    // end, and a zero entry size gives zero.
    EXPECT_EQ(in.WholeEntries(1, 3), 3u);
    EXPECT_EQ(in.WholeEntries(1, 3, 2), 2u);
    EXPECT_EQ(in.WholeEntries(11, 1), 0u);
    EXPECT_EQ(in.WholeEntries(0, 0), 0u);
    // None of these questions marks the view short, unlike a failed read.
    EXPECT_FALSE(in.Short());
}

TEST(PayloadCursor, TakeMovesOnAndAShortTakeStays) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    // The view is not const because Take moves its start on.
    PayloadCursor in(bytes.data(), bytes.size());
    const PayloadCursor head = in.Take(2);
    EXPECT_FALSE(head.Short());
    EXPECT_EQ(head.Length(), 2u);
    EXPECT_EQ(head.U16(0), 0x0201u);
    EXPECT_EQ(head.U8(2), 0u) << "a view ends where it was cut";
    EXPECT_TRUE(head.Short());

    EXPECT_EQ(in.Length(), 3u);
    EXPECT_EQ(in.U8(0), 3u);
    // Only three bytes are left, so a take of four fails. It gives an empty short view and marks
    // the source short as well.
    const PayloadCursor tooLong = in.Take(4);
    EXPECT_TRUE(tooLong.Short());
    EXPECT_EQ(tooLong.Length(), 0u);
    EXPECT_TRUE(in.Short());
    EXPECT_EQ(in.Length(), 3u) << "a short take leaves the start where it was";

    // View counts from the current start, which is now the byte 3. Offset 1, length 2 gives bytes
    // 4 and 5, read as 0x0504, and View(2, 2) would need a fourth byte.
    const PayloadCursor view = in.View(1, 2);
    EXPECT_EQ(view.U16(0), 0x0504u);
    EXPECT_TRUE(in.View(2, 2).Short());
}

TEST(PayloadCursor, CopyToAndTextStayInsideTheirField) {
    const Bytes bytes = {'A', 'B', 0, 'C', 'D', 'E', 'F'};
    const PayloadCursor in(bytes.data(), bytes.size());
    // Text(offset, width) stops at the first zero inside the field. "AB" ends at the zero at index
    // 2, while Text(3, 2) is cut by its width alone.
    EXPECT_EQ(in.Text(0, 3), "AB");
    EXPECT_EQ(in.Text(3, 4), "CDEF") << "a full field has no terminator";
    EXPECT_EQ(in.Text(3, 2), "CD");
    EXPECT_FALSE(in.Short());
    EXPECT_EQ(in.Text(3, 5), "") << "a field cut by the end is not read";
    EXPECT_TRUE(in.Short());

    // The buffer is prefilled with 9. After the first copy out[0] holds 'C', so its zero after the
    // failed copy can only come from the zero-fill.
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_TRUE(in.CopyTo(3, out, 4));
    EXPECT_EQ(out[3], 'F');
    EXPECT_FALSE(in.CopyTo(4, out, 4));
    EXPECT_EQ(out[0], 0) << "a copy that cannot be whole zero-fills";
}

TEST(PayloadCursor, ZeroEndedRunsCountTheirTerminator) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t unit, expected;
    } cases[] = {
        {"narrow text", {'a', 'b', 0, 'z'}, 1, 3},
        {"empty narrow text", {0}, 1, 1},
        {"narrow text without end", {'a', 'b'}, 1, 0},
        {"wide text", {'a', 0, 0, 1, 0, 0, 'z'}, 2, 6},
        {"wide text with a half unit at the end", {'a', 0, 0}, 2, 0},
        {"nothing", {}, 1, 0},
    };
    // Sizes include the terminator. In the wide case the unit {0, 1} is not zero as a whole, so
    // the run ends at the unit {0, 0} at bytes 4 and 5, six bytes in all. A result of zero means
    // no whole zero unit was found, and only then is the view expected to be short.
    for (const Case& c : cases) {
        // An empty vector's data() may or may not be null, so null is passed explicitly to make
        // the "nothing" case a null view.
        const PayloadCursor in(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
        EXPECT_EQ(in.ZeroEndedSize(0, c.unit), c.expected) << c.name;
        EXPECT_EQ(in.Short(), c.expected == 0) << c.name;
    }
}

TEST(PayloadCursor, NullDataIsAnEmptyView) {
    // A null pointer makes the view empty whatever length is given. Zero bytes at offset 0 still
    // fit, so Has(0, 0) and Take(0) succeed while U8(0) fails.
    PayloadCursor in(nullptr, 100);
    EXPECT_EQ(in.Length(), 0u);
    EXPECT_TRUE(in.Has(0, 0));
    EXPECT_FALSE(in.Take(0).Short());
    EXPECT_EQ(in.U8(0), 0u);
    EXPECT_TRUE(in.Short());
}

}  // namespace
