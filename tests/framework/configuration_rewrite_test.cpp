// The rewrite of configuration descriptors: per-system endpoint and interface
// rules, placeholder interfaces, and malformed input.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/machine.h"
#include "machine_fixture.h"

#include "configuration.h"
#include "configuration_descriptor_builder.h"

namespace {

using tq58::test::ConfigurationBuilder;

// The characters are packed from the low byte up, so on a little-endian machine the tag's bytes
// stand in memory in the order T, e, s, t.
constexpr ULONG kInputTag = 'T' | ('e' << 8) | ('s' << 16) | ('t' << 24);

// Each test feeds descriptor bytes through rewrite() and compares the copy it gets back. TearDown
// then checks the pool, so every test here also checks that RewriteConfigurationDescriptor leaves
// no block behind, on success and on refusal.
class RewriteTest : public ::testing::Test {
protected:
    // bytes stays empty when the call hands out no output. A refusal is therefore checked through
    // both fields, the status and the missing bytes.
    struct Result {
        NTSTATUS status;
        std::vector<uint8_t> bytes;
    };

    // Sets the three inputs that steer the rules (system code, minimum interval, placeholder
    // mode), runs the rewrite on a pool copy and returns the result as a plain vector. Both pool
    // blocks are freed here, so a test has nothing to release. The input must not be empty,
    // because its bytes are copied into a block of exactly that size.
    Result rewrite(const std::vector<uint8_t> &input, LONG osVersion, ULONG minimumInterval = 0,
                   bool placeholders = false)
    {
        driver_->OsVersion = osVersion;
        context_->Driver = driver_.get();
        context_->MinimumInterruptInterval = minimumInterval;
        // The input lives in pool like a descriptor read from a device.
        auto *copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, input.size(), kInputTag));
        memcpy(copy, input.data(), input.size());
        PUSB_CONFIGURATION_DESCRIPTOR output = nullptr;
        NTSTATUS status = RewriteConfigurationDescriptor(
            &output, context_.get(), reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy), placeholders ? 1 : 0);
        // The input is freed before the output is read, so the output has to be a block of its own
        // and may not point into the input.
        ExFreePool(copy);
        Result result{status, {}};
        if (output != nullptr) {
            const auto *bytes = reinterpret_cast<const uint8_t *>(output);
            // The length comes from the output's own wTotalLength. A rewrite that adds bytes
            // without updating that field would give a vector of the wrong size, and the
            // comparison would fail.
            result.bytes.assign(bytes, bytes + output->wTotalLength);
            ExFreePool(output);
        }
        return result;
    }

    void TearDown() override
    {
        // The count is compared with the one taken at construction rather than with zero, so
        // blocks that the machine itself holds from the beginning do not matter.
        EXPECT_EQ(machine_.pool().total().liveBlocks, liveAtStart_) << machine_.pool().leakReport();
    }

    tq58::sim::Machine machine_{tq58::test::testMachineOptions()};
    // Members are initialised in the order of declaration, so this has to stay below machine_,
    // whose pool it reads.
    size_t liveAtStart_ = machine_.pool().total().liveBlocks;
    std::unique_ptr<DriverContext> driver_ = std::make_unique<DriverContext>();
    std::unique_ptr<DeviceContext> context_ = std::make_unique<DeviceContext>();
};

TEST_F(RewriteTest, OrdinaryConfigurationComesOutUnchanged)
{
    auto input = ConfigurationBuilder(1)
                     .interface(0, 0, 1, 0x02, 0x02, 0x01)
                     .raw({0x05, 0x24, 0x00, 0x10, 0x01})
                     .interruptIn(0x83, 1)
                     .interface(1, 0, 2, 0x0A)
                     .bulkIn()
                     .bulkOut()
                     .build();
    // With code 6, no minimum and no placeholder mode, no rule has anything to change. The
    // class-specific descriptor between interface and endpoint has to survive as well.
    Result result = rewrite(input, 6);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytes, input);
}

// One endpoint descriptor and the rule inputs it meets: attributes 0x03 makes it an interrupt
// endpoint, 0x02 a bulk one. expected is the interval after the rewrite.
struct IntervalCase {
    LONG osVersion;
    ULONG minimumInterval;
    uint8_t attributes;
    uint8_t interval;
    uint8_t expected;
};

class IntervalRewriteTest : public RewriteTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalRewriteTest, InterruptIntervalFollowsTheSystemCode)
{
    const IntervalCase &c = GetParam();
    auto input = ConfigurationBuilder(1).interface(0, 0, 1).endpoint(0x81, c.attributes, 16, c.interval).build();
    Result result = rewrite(input, c.osVersion, c.minimumInterval);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.bytes.size(), input.size());
    // The interval is the byte at offset 6 of the endpoint descriptor, which follows the 9-byte
    // configuration header and the 9-byte interface descriptor: index 24.
    EXPECT_EQ(result.bytes[9 + 9 + 6], c.expected);
}

// The minimum is a floor and not a fixed value. On code 4 with minimum 8, an interval of 4 becomes
// 8, while 8 and 16 stay. On code 1 the same minimum is ignored: interval 1 becomes 2, not 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalRewriteTest,
    ::testing::Values(IntervalCase{1, 0, 0x03, 1, 2}, // legacy raises 1 to 2
                      IntervalCase{1, 0, 0x03, 4, 4},
                      IntervalCase{1, 8, 0x03, 1, 2}, // legacy rule wins over the minimum
                      IntervalCase{4, 8, 0x03, 4, 8}, // minimum applies on 4 and 5
                      IntervalCase{5, 8, 0x03, 7, 8}, IntervalCase{4, 8, 0x03, 16, 16}, // already above it
                      IntervalCase{4, 8, 0x03, 8, 8}, IntervalCase{6, 8, 0x03, 4, 4},   // other codes: unchanged
                      IntervalCase{3, 8, 0x03, 4, 4}, IntervalCase{4, 0, 0x03, 1, 1},   // no minimum configured
                      IntervalCase{4, 8, 0x02, 4, 4}, // bulk endpoints are not touched
                      IntervalCase{1, 0, 0x02, 1, 1}));

TEST_F(RewriteTest, LegacyInterfaceWithoutEndpointsGetsTheFillerEndpoint)
{
    // Interface 0 has no endpoints and a class-specific descriptor; interface
    // 1 (last) has none either, so its filler goes at the very end.
    auto input = ConfigurationBuilder(1)
                     .interface(0, 0, 0, 0x02)
                     .raw({0x05, 0x24, 0x00, 0x10, 0x01})
                     .interface(1, 0, 0, 0x0A)
                     .build();
    Result result = rewrite(input, 1);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const std::vector<uint8_t> filler = {0x07, 0x05, 0x8F, 0x02, 0x10, 0x00, 0x00};
    std::vector<uint8_t> expected = {0x09, 0x02, 0, 0, 2, 1, 0, 0x80, 0x32};
    // The endpoint count of interface 0 goes from 0 to 1, so that the descriptor agrees with the
    // filler that follows it. Interface 1 gets the same change below.
    expected.insert(expected.end(), {0x09, 0x04, 0, 0, 1, 0x02, 0, 0, 0});
    expected.insert(expected.end(), {0x05, 0x24, 0x00, 0x10, 0x01});
    // The filler comes after the class-specific descriptor, at the end of everything that belongs
    // to interface 0, and not directly behind the interface descriptor.
    expected.insert(expected.end(), filler.begin(), filler.end());
    expected.insert(expected.end(), {0x09, 0x04, 1, 0, 1, 0x0A, 0, 0, 0});
    expected.insert(expected.end(), filler.begin(), filler.end());
    // The total is 9 + 9 + 5 + 7 + 9 + 7 = 46. It fits in the low byte of wTotalLength, so the
    // high byte stays 0.
    expected[2] = uint8_t(expected.size());
    EXPECT_EQ(result.bytes, expected);
}

TEST_F(RewriteTest, LegacyRulesStayOffOnOtherCodes)
{
    auto input = ConfigurationBuilder(1).interface(0, 0, 0, 0x02).interface(1, 0, 2).bulkIn().bulkOut().build();
    // Interface 0 has no endpoints here either, so on code 1 it would get the filler. Code 2 has
    // to leave both its count and the length alone.
    Result result = rewrite(input, 2);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytes, input);
}

TEST_F(RewriteTest, PlaceholderFillsAMissingInterfaceNumber)
{
    auto input = ConfigurationBuilder(1).interface(0, 0, 2).bulkIn().bulkOut().interface(2, 0, 0).build();
    Result result = rewrite(input, 6, 0, true);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    std::vector<uint8_t> expected = input;
    const std::vector<uint8_t> placeholder = {0x09, 0x04, 1, 0, 0, 0x46, 0x41, 0x4B, 0};
    // The offset 9 + 9 + 7 + 7 = 32 is the end of the header, interface 0 and its two endpoints.
    // The placeholder for number 1 goes there, right before interface 2.
    expected.insert(expected.begin() + 9 + 9 + 7 + 7, placeholder.begin(), placeholder.end());
    expected[2] = uint8_t(expected.size());
    expected[4] = 3; // bNumInterfaces grew by one
    EXPECT_EQ(result.bytes, expected);
}

TEST_F(RewriteTest, PlaceholderStandsInForAnInterfaceThatHasOnlyALaterSetting)
{
    // Interface 1 exists only as alternate setting 1: it still gets the
    // placeholder as its setting 0, right before interface 2.
    auto input = ConfigurationBuilder(1).interface(0, 0, 0).interface(1, 1, 0).interface(2, 0, 0).build();
    Result result = rewrite(input, 6, 0, true);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // The interface count in the header is 3 although a descriptor was added: number 1 is already
    // present through its setting 1, so the placeholder brings no new number. The output is 9 + 4
    // * 9 = 45 bytes.
    std::vector<uint8_t> expected = {0x09, 0x02, 0, 0, 3, 1,    0, 0x80, 0x32, 0x09, 0x04, 0, 0, 0, 0xFF, 0,    0,    0,
                                     0x09, 0x04, 1, 1, 0, 0xFF, 0, 0,    0,    0x09, 0x04, 1, 0, 0, 0x46, 0x41, 0x4B, 0,
                                     0x09, 0x04, 2, 0, 0, 0xFF, 0, 0,    0};
    expected[2] = uint8_t(expected.size());
    EXPECT_EQ(result.bytes, expected);
}

TEST_F(RewriteTest, PlaceholdersForSeveralNumbersAndNoneWithoutThePlaceholderMode)
{
    auto input = ConfigurationBuilder(1).interface(3, 0, 0).interface(0, 0, 0).build();
    Result withMode = rewrite(input, 6, 0, true);
    ASSERT_EQ(withMode.status, STATUS_SUCCESS);
    // The output order is header, 1, 2, 3, 0. Both placeholders go before interface 3, the first
    // descriptor whose number leaves a gap, and interface 0 keeps its place at the end.
    ASSERT_EQ(withMode.bytes.size(), input.size() + 2 * 9);
    EXPECT_EQ(withMode.bytes[4], 4);
    // Interface 0 comes later in the input, so only 1 and 2 are missing.
    EXPECT_EQ(withMode.bytes[9 + 2], 1);
    EXPECT_EQ(withMode.bytes[9 + 5], 0x46);
    EXPECT_EQ(withMode.bytes[18 + 2], 2);
    EXPECT_EQ(withMode.bytes[27 + 2], 3);

    // The same input without the mode shows that gaps and unordered numbers are no error in
    // themselves.
    Result withoutMode = rewrite(input, 6, 0, false);
    ASSERT_EQ(withoutMode.status, STATUS_SUCCESS);
    EXPECT_EQ(withoutMode.bytes, input);
}

// bytes is the whole configuration, header included, and name becomes the suffix of the test's
// name.
struct MalformedCase {
    const char *name;
    std::vector<uint8_t> bytes;
};

class MalformedRewriteTest : public RewriteTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRewriteTest, IsRefusedWithoutReadingPastTheDescriptor)
{
    // The legacy code and the placeholder mode are both on, so the input is refused even where
    // these rules would have something to add.
    Result result = rewrite(GetParam().bytes, 1, 8, true);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(result.bytes.empty());
}

// The cases break the walk in different ways. A length of 0 would never advance, and a length of 1
// does not cover the type byte. RunsPastTotalLength claims 7 bytes where 5 are left.
// ShortInterfaceDescriptor fits its own length of 5 but is too short for the interface fields. The
// last three fail on the header itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRewriteTest,
    ::testing::Values(
        MalformedCase{"ZeroLength", ConfigurationBuilder(1).interface(0, 0, 0).raw({0x00, 0x24, 0x01}).build()},
        MalformedCase{"LengthOne", ConfigurationBuilder(1).interface(0, 0, 0).raw({0x01, 0x24}).build()},
        MalformedCase{"RunsPastTotalLength",
                      ConfigurationBuilder(1).interface(0, 0, 1).raw({0x07, 0x05, 0x81, 0x03, 0x10}).build()},
        MalformedCase{"TrailingSingleByte", ConfigurationBuilder(1).interface(0, 0, 0).raw({0x09}).build()},
        MalformedCase{"ShortInterfaceDescriptor", ConfigurationBuilder(1).raw({0x05, 0x04, 0x00, 0x00, 0x00}).build()},
        MalformedCase{"HeaderTooShort", {0x08, 0x02, 0x08, 0x00, 0x00, 0x01, 0x00, 0x80}},
        MalformedCase{"HeaderWrongType", {0x09, 0x03, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}},
        MalformedCase{"TotalLengthBelowHeader", {0x09, 0x02, 0x05, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

TEST_F(RewriteTest, ShortEndpointDescriptorIsCopiedWithoutItsIntervalBeingRead)
{
    // A 4-byte "endpoint" at the very end stops right after bmAttributes: an
    // interval rule would read past the descriptor, so it is kept as it is.
    auto input = ConfigurationBuilder(1).interface(0, 0, 0).raw({0x04, 0x05, 0x81, 0x03}).build();
    // Code 4 with minimum 8 would raise an interrupt interval, and attributes 0x03 does mark this
    // as one. The interval would be at offset 6, beyond the 4 bytes. A short endpoint is thus
    // tolerated, while a short interface descriptor is refused.
    Result result = rewrite(input, 4, 8);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytes, input);
}

} // namespace
