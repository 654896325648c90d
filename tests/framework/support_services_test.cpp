// The framework's support services: the wide formatter with its counted
// string front end, the bounded copy, the file-information answers and the
// tear-down of a bulk-stream object.
#include "stub_bus_fixture.h"

#include <string>

namespace tq58::test {
namespace {

// Length counts bytes, so it is divided by the character size: a Length of 10 gives 5 characters.
// A terminator after the text is not counted and does not appear in the result. The cast gives a
// type that compares with the u"" literals of the tests.
std::u16string TextOf(const UNICODE_STRING &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.Buffer), s.Length / sizeof(WCHAR));
}

// Formats into a fresh growing string; frees it and gives its text.
template <typename... Args> std::u16string Format(NTSTATUS *status, const wchar_t *format, Args... args)
{
    // An all-zero descriptor has no buffer and no room, so each character of the result depends on
    // the growth that the second argument, 1, permits. The tests with a fixed buffer pass 0 there.
    UNICODE_STRING s{};
    *status = FormatCountedString(&s, 1, reinterpret_cast<PCWSTR>(format), args...);
    // The text is copied out before the block is freed. A null Buffer gives an empty string, so
    // callers learn of a failure from the status and not from the text.
    std::u16string text = s.Buffer ? TextOf(s) : std::u16string();
    if (s.Buffer)
        ExFreePoolWithTag(s.Buffer, FRAMEWORK_POOL_TAG);
    return text;
}

// Each case needs different argument types, which a table of one type cannot hold. The call is
// therefore wrapped in a std::function that already contains its format and arguments.
struct FormatCase {
    const char *name;
    std::function<std::u16string(NTSTATUS *)> run;
    std::u16string expected;
};

// Longer than the count of 3 given with it, so the result "abc" shows that the count ends the copy
// and not the terminator.
const char kAbcdef[] = "abcdef";
const char16_t kWideAbc[] = u"abc";

class FormatTableTest : public StubBusTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTableTest, ProducesTheDocumentedCharacters)
{
    // The conversion has to run before the status is looked at, because run fills it in.
    NTSTATUS status = 0;
    EXPECT_EQ(GetParam().run(&status), GetParam().expected);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Format has freed the final buffer by now, so a block still live would be one that growing
    // the string left behind.
    EXPECT_EQ(machine.pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks, 0u);
}

// The variadic part is the format followed by its arguments. Writing them inside the lambda keeps
// their exact types, which matters because they travel on through a variable argument list.
#define CASE(label, expected, ...)                                                                                     \
    FormatCase                                                                                                         \
    {                                                                                                                  \
        label, [](NTSTATUS *status) { return Format(status, __VA_ARGS__); }, expected                                  \
    }

// Some results need a trace. "%05d" of -42 counts the sign in the width and puts it before the
// zeros: -0042. 6699 is 0x1a2b, four digits already, so "%04x" adds none. "%f" prints its fixed
// text without taking an argument, so the 7 still reaches "%u". "%*d" takes the 5 as its width
// first and then prints 42. "%#p" writes an upper-case prefix but lower-case digits. The labels
// become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTableTest,
    ::testing::Values(CASE("RightJustified", u"  -42", L"%5d", -42), CASE("LeftJustified", u"-42  ", L"%-5d", -42),
                      CASE("ZeroPadded", u"-0042", L"%05d", -42), CASE("PrecisionZeros", u"007", L"%.3u", 7u),
                      CASE("ZeroWithPrecisionZero", u"", L"%.0u", 0u), CASE("ZeroPrintsOneDigit", u"0", L"%u", 0u),
                      CASE("AlternateHex", u"0xff", L"%#x", 255u), CASE("AlternateUpperHex", u"0XFF", L"%#X", 255u),
                      CASE("AlternateOctal", u"010", L"%#o", 8u), CASE("TwoDigitHex", u"05", L"%02x", 5u),
                      CASE("WiderThanWidth", u"1a2b", L"%04x", 6699u), CASE("ZeroFlagUnsigned", u"007", L"%03u", 7u),
                      CASE("NullNarrow", u"{NULL}", L"%s", (const char *)nullptr),
                      CASE("NullWide", u"{NULL}", L"%ls", (const wchar_t *)nullptr),
                      CASE("CountedNarrow", u"abc", L"%b", kAbcdef, (ULONG64)3),
                      CASE("CountedWide", u"abc", L"%lb", kWideAbc, (ULONG64)3),
                      CASE("WidePrecision", u"ab", L"%.2ls", kWideAbc), CASE("UnknownConversion", u"%y", L"%y"),
                      CASE("FloatsTakeNoArgument", u"no floats yet 7", L"%f %u", 7u),
                      CASE("UpperFloats", u"NO FLOATS YET", L"%E"), CASE("Percent", u"100%", L"%u%%", 100u),
                      CASE("StarWidth", u"   42", L"%*d", 5, 42), CASE("PlusSign", u"+5", L"%+d", 5),
                      CASE("SpaceSign", u" 5", L"% d", 5), CASE("MostNegative", u"-2147483648", L"%d", (int)0x80000000),
                      CASE("Character", u"N", L"%c", 'N'), CASE("UpperCharacter", u"Q", L"%C", L'q'),
                      CASE("PortSettings", u"1200,N,7,1", L"%lu,%lc,%ld,%ls", 1200u, 'N', 7, L"1"),
                      CASE("Pointer", u"0X1f", L"%#p", (void *)0x1f)),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

// The sink is handed a pointer and a count, so it appends by count and does not look for a
// terminator. It returns the full count, meaning that it took everything.
LONG CollectingSink(PVOID context, const WCHAR *characters, ULONG count)
{
    auto *text = static_cast<std::u16string *>(context);
    text->append(reinterpret_cast<const char16_t *>(characters), count);
    return LONG(count);
}

// Turns a plain variadic call into the argument list that FormatWide takes, and passes on its
// result: the number of characters produced, or -1 for a format that cannot be finished.
LONG FormatInto(std::u16string *text, const wchar_t *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LONG result = FormatWide(CollectingSink, text, reinterpret_cast<PCWSTR>(format), arguments);
    va_end(arguments);
    return result;
}

TEST(FormatWideTest, FormatEndingAfterPercentFails)
{
    std::u16string text;
    // Both formats stop before a conversion character: the first right after the percent sign, the
    // second after a flag, a zero, a width and a size prefix. Only the result is checked, not what
    // reached the sink before it.
    EXPECT_EQ(FormatInto(&text, L"abc%"), -1);
    EXPECT_EQ(FormatInto(&text, L"abc%-08l"), -1);
}

TEST(FormatWideTest, UnalignedWideCharactersAreReadLowByteFirst)
{
    // A string descriptor's characters at an odd address, one above 0x7F.
    uint8_t bytes[] = {0x00, 'K', 0x00, 0xE9, 0x30};
    std::u16string text;
    // From bytes + 1 the pairs are 4B 00 and E9 30, read as 0x004B and 0x30E9. The count argument
    // and the result are both in characters, so four bytes give 2. The leading zero byte only
    // shifts the start.
    EXPECT_EQ(FormatInto(&text, L"%B", bytes + 1, (ULONG64)2), 2);
    EXPECT_EQ(text, (std::u16string{u'K', char16_t(0x30E9)}));
}

TEST(FormatWideTest, NestedFormatUsesItsOwnArguments)
{
    std::u16string text;
    // The inner argument list can only be started inside a variadic function, so the test needs
    // this small helper.
    struct Nested {
        static LONG Run(std::u16string *out, ...)
        {
            va_list inner;
            va_start(inner, out);
            // "%:" takes two arguments, a format and the address of an argument list. The inner
            // "%u-%u" then draws 3 and 4 from that list and not from the outer call.
            LONG r = FormatInto(out, L"<%:>", L"%u-%u", &inner);
            va_end(inner);
            return r;
        }
    };
    // The result covers the nested output too: '<', '3', '-', '4' and '>' make 5.
    EXPECT_EQ(Nested::Run(&text, 3u, 4u), 5);
    EXPECT_EQ(text, u"<3-4>");
}

class CountedStringFormatTest : public StubBusTest {};

TEST_F(CountedStringFormatTest, GrowsUpToTheLimitAndFailsBeyondIt)
{
    // 32765 characters are 65530 bytes, or 65532 with a terminator, close to the largest size that
    // the 16-bit lengths of a UNICODE_STRING can express. One character more is expected to fail.
    std::u16string longest(32765, u'x');
    NTSTATUS status = 0;
    EXPECT_EQ(Format(&status, L"%ls", longest.c_str()).size(), 32765u);
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::u16string tooLong(32766, u'x');
    // The returned text is of no interest here, but going through Format still frees a buffer that
    // the failed call may have left.
    Format(&status, L"%ls", tooLong.c_str());
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // The same long text now serves as the format itself. It contains no percent sign, so this
    // takes the path of literal characters to the same limit.
    Format(&status, reinterpret_cast<const wchar_t *>(tooLong.c_str()));
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks, 0u);
}

TEST_F(CountedStringFormatTest, ConversionCutWithoutGrowthIsAFailure)
{
    WCHAR buffer[6] = {};
    // Length is 0 and MaximumLength is 12 bytes, room for six characters. One of them goes to the
    // terminator, so five of the eight letters fit.
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    EXPECT_EQ(FormatCountedString(&s, 0, L"%ls", L"abcdefgh"), STATUS_UNSUCCESSFUL);
    // What fitted is there, terminated.
    EXPECT_EQ(TextOf(s), u"abcde");
    // The terminator lies in the sixth place, outside Length, which is why it is checked in the
    // array.
    EXPECT_EQ(buffer[5], 0);
}

TEST_F(CountedStringFormatTest, FullBufferIsNeverWrittenPast)
{
    WCHAR buffer[3] = {L'a', L'b', L'c'};
    // Length equals MaximumLength, 6 bytes each, so neither the digit nor a terminator has room.
    // New text goes after the existing text, and the old "abc" must survive the failure.
    UNICODE_STRING s{sizeof(buffer), sizeof(buffer), buffer};
    EXPECT_EQ(FormatCountedString(&s, 0, L"%u", 1u), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TextOf(s), u"abc");
    // Permission to grow does not help without a descriptor to hold the new buffer, so a null one
    // is refused.
    EXPECT_EQ(FormatCountedString(nullptr, 1, L"x"), STATUS_INVALID_PARAMETER);
}

TEST(CopyIntoBufferTest, BoundsOffsetsAndNulls)
{
    uint8_t destination[4] = {9, 9, 9, 9};
    const uint8_t source[] = {1, 2, 3};
    // An offset equal to the size leaves no room: nothing is copied and the result is 0.
    EXPECT_EQ(CopyIntoBuffer(destination, 4, 4, source, 3), 0u);
    // A null destination is accepted and still reports 3, the number of bytes that fit after
    // offset 1 of 4.
    EXPECT_EQ(CopyIntoBuffer(nullptr, 4, 1, source, 3), 3u);
    // Offset 2 of 4 leaves two bytes, so the source is cut to 1 and 2, which land at indexes 2 and
    // 3.
    EXPECT_EQ(CopyIntoBuffer(destination, 4, 2, source, 3), 2u);
    EXPECT_EQ(destination[2], 1);
    EXPECT_EQ(destination[3], 2);
    // A null source writes zeros instead of copying. One byte is asked for, so index 1 keeps its
    // 9.
    EXPECT_EQ(CopyIntoBuffer(destination, 4, 0, nullptr, 1), 1u);
    EXPECT_EQ(destination[0], 0);
    EXPECT_EQ(destination[1], 9);
}

// The file-information handlers behind a started test device.
class FileInformationTest : public StubBusTest {
protected:
    void SetUp() override
    {
        personality = RecordingPersonality();
        // Both slots must be filled before loadDriver gets the personality, so that the driver
        // starts with these handlers and not with the recording ones.
        personality.QueryInformation = QueryFileInformation;
        personality.SetInformation = SetFileInformation;
        ASSERT_EQ(loadDriver(personality), STATUS_SUCCESS);
        device = addAndStart(createPdo());
        ASSERT_NE(device, nullptr);
    }
    PDEVICE_OBJECT device = nullptr;
    // Larger than the longest reply in the table, 24 bytes, so that writes past a reply can be
    // seen.
    uint8_t buffer[32];
};

// The information value has two uses: it is the expected byte count in the IRP and the number of
// leading buffer bytes that must have become zero.
struct QueryCase {
    FILE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
};

class FileQueryTableTest : public FileInformationTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(FileQueryTableTest, AnswersZerosOrRefuses)
{
    // A filler other than zero makes both outcomes visible: answered bytes turn to 0 and untouched
    // ones stay 0x5A.
    memset(buffer, 0x5A, sizeof buffer);
    const QueryCase &c = GetParam();
    sent.emplace_back();
    // The finisher writes through this reference later. Nothing else is added to the list before
    // it has run.
    SentIrp &record = sent.back();
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->AssociatedIrp.SystemBuffer = buffer;
    // The sender has no location of its own. It fills the next one, which IoCallDriver makes
    // current for the device.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    stack->Parameters.QueryFile.FileInformationClass = c.cls;
    stack->Parameters.QueryFile.Length = c.length;
    // The finisher frees the IRP, so the results are copied out first and the test does not touch
    // irp again after sending it.
    io.setIrpFinisher(irp, [&record](PIRP done) {
        record.completed = true;
        record.status = done->IoStatus.Status;
        record.information = done->IoStatus.Information;
        IoFreeIrp(done);
    });
    EXPECT_EQ(IoCallDriver(device, irp), c.status);
    machine.runUntilIdle();
    ASSERT_TRUE(record.completed);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.information, c.information);
    // A refusal has an information value of 0, so this loop then demands that the whole buffer is
    // unchanged.
    for (ULONG i = 0; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], i < c.information ? 0 : 0x5A) << i;
}

// The full replies are 24 and 8 bytes. With a length of 32 the standard answer zeroes bytes 0 to
// 23 and leaves the last 8 alone. A length of 23 is one short and is refused. The last case has
// ample room, so its refusal comes from the class.
INSTANTIATE_TEST_SUITE_P(Classes, FileQueryTableTest,
                         ::testing::Values(QueryCase{FileStandardInformation, 32, STATUS_SUCCESS, 24},
                                           QueryCase{FilePositionInformation, 8, STATUS_SUCCESS, 8},
                                           // A reply cut short is refused, not given as an answer.
                                           QueryCase{FilePositionInformation, 4, STATUS_INFO_LENGTH_MISMATCH, 0},
                                           QueryCase{FileStandardInformation, 23, STATUS_INFO_LENGTH_MISMATCH, 0},
                                           QueryCase{FileBasicInformation, 32, STATUS_INVALID_PARAMETER, 0}));

TEST_F(FileInformationTest, SetAcceptsOnlyEndOfFile)
{
    auto set = [&](FILE_INFORMATION_CLASS cls) {
        // The location gets nothing but the class, so the answer can depend on nothing else in it.
        return send(device, IRP_MJ_SET_INFORMATION, 0,
                    [cls](PIO_STACK_LOCATION stack) { stack->Parameters.SetFile.FileInformationClass = cls; })
            .status;
    };
    EXPECT_EQ(set(FileEndOfFileInformation), STATUS_SUCCESS);
    EXPECT_EQ(set(FilePositionInformation), STATUS_INVALID_PARAMETER);
}

// A bulk-stream object built the way its creator would.
class BulkStreamTest : public FileInformationTest {
protected:
    // running and quiet choose the state that AbortBulkStream finds. The stream, its URB and its
    // buffers come from the framework's pool, so streamBlocks can show whether the tear-down gave
    // them back.
    BulkStream *makeStream(bool running, bool quiet)
    {
        auto *stream =
            static_cast<BulkStream *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BulkStream), FRAMEWORK_POOL_TAG));
        // Pool memory arrives with arbitrary content. Zeroing it leaves each pointer that is not
        // set below null.
        memset(stream, 0, sizeof *stream);
        stream->Owner = device;
        stream->Running = running;
        stream->Accepting = 1;
        stream->Pipe = &pipe;
        // A pipe in use by a stream is marked busy. The pipe belongs to the fixture and outlives
        // the stream, so a test can check that the mark was removed.
        pipe.Busy = 1;
        stream->Irp = IoAllocateIrp(CCHAR(GetDeviceContext(device)->LowerDeviceObject->StackSize + 1), FALSE);
        stream->Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), FRAMEWORK_POOL_TAG));
        // A notification event stays signalled after a wait, so a stream made quiet remains quiet
        // for each later look.
        KeInitializeEvent(&stream->Quiet, NotificationEvent, quiet);
        KeInitializeEvent(&stream->Ended, NotificationEvent, TRUE);
        // Must match the number of records allocated next, because it is all that tells their
        // number.
        stream->BufferCount = 2;
        stream->BufferRecords = static_cast<BulkStreamBuffer *>(
            ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(BulkStreamBuffer), FRAMEWORK_POOL_TAG));
        // The records are not zeroed, so each of their buffer pointers has to be assigned here.
        for (ULONG i = 0; i < 2; ++i)
            for (auto &b : stream->BufferRecords[i].Buffers)
                b = ExAllocatePoolWithTag(NonPagedPool, 16, FRAMEWORK_POOL_TAG);
        stream->ExtraBuffers[0] = ExAllocatePoolWithTag(NonPagedPool, 16, FRAMEWORK_POOL_TAG);
        return stream;
    }
    size_t streamBlocks() { return machine.pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks; }
    // The handle is an invented value that the tests compare and do not follow.
    BulkStreamPipe pipe{reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), 0};
    int aborts = 0;
};

TEST_F(BulkStreamTest, RefusesWhatIsNotTheDevicesStream)
{
    EXPECT_EQ(AbortBulkStream(device, nullptr), STATUS_INVALID_PARAMETER);
    size_t before = streamBlocks();
    BulkStream *stream = makeStream(false, true);
    // Any device object other than the caller's will do. The stream is otherwise complete, so the
    // refusal is due to the owner.
    stream->Owner = pdos[0];
    EXPECT_EQ(AbortBulkStream(device, stream), STATUS_INVALID_PARAMETER);
    // A refused stream is left as it was, still accepting.
    EXPECT_EQ(stream->Accepting, 1);
    // With the owner put back, the same stream is accepted and freed, which also returns the block
    // count to its start.
    stream->Owner = device;
    EXPECT_EQ(AbortBulkStream(device, stream), STATUS_SUCCESS);
    EXPECT_EQ(streamBlocks(), before);
}

TEST_F(BulkStreamTest, QuietStreamIsFreedWithoutAnAbort)
{
    lower.internalControl = [&](PIRP) {
        ++aborts;
        return STATUS_SUCCESS;
    };
    // Counted before the stream is made, so equality at the end means that each block of the
    // stream went back.
    size_t before = streamBlocks();
    EXPECT_EQ(AbortBulkStream(device, makeStream(true, true)), STATUS_SUCCESS);
    EXPECT_EQ(aborts, 0);
    EXPECT_EQ(pipe.Busy, 0);
    EXPECT_EQ(streamBlocks(), before);
}

TEST_F(BulkStreamTest, BusyAbortIsRetriedUntilItIsTaken)
{
    // The handler captures this variable by reference and reads it when the abort arrives, by
    // which time it has been assigned.
    BulkStream *stream = nullptr;
    lower.internalControl = [&](PIRP irp) {
        PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);
        // 40 bytes is the size of a pipe request on a 64-bit system.
        EXPECT_EQ(urb->UrbHeader.Length, 40);
        EXPECT_EQ(urb->UrbPipeRequest.PipeHandle, pipe.PipeHandle);
        // The first two attempts are refused and the third is taken.
        if (++aborts < 3)
            return STATUS_DEVICE_BUSY;
        // Plays the part of the last transfer ending after the abort. Without it the stream would
        // not become quiet.
        KeSetEvent(&stream->Quiet, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    };
    size_t before = streamBlocks();
    stream = makeStream(true, false);
    auto start = machine.now();
    EXPECT_EQ(AbortBulkStream(device, stream), STATUS_SUCCESS);
    EXPECT_EQ(aborts, 3);
    // Two refusals come before the accepted attempt, so 400 ms amounts to 200 ms of pause for
    // each. The time is virtual.
    EXPECT_GE(machine.now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(streamBlocks(), before);
}

TEST_F(BulkStreamTest, AbortThatStaysBusyGivesUpAndKeepsTheStream)
{
    lower.internalControl = [&](PIRP) {
        ++aborts;
        return STATUS_DEVICE_BUSY;
    };
    BulkStream *stream = makeStream(true, false);
    EXPECT_EQ(AbortBulkStream(device, stream), STATUS_DEVICE_BUSY);
    // One first attempt and 25 repeats.
    EXPECT_EQ(aborts, 26);
    // The stream stops accepting even though the tear-down failed and its memory is kept.
    EXPECT_EQ(stream->Accepting, 0);
    // Still the owner's: the test finishes it as the stream would.
    KeSetEvent(&stream->Quiet, IO_NO_INCREMENT, FALSE);
    lower.internalControl = nullptr;
    // The pointer is still good after the failed call. Quiet is now signalled, so the stream is
    // freed without another abort.
    EXPECT_EQ(AbortBulkStream(device, stream), STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test
