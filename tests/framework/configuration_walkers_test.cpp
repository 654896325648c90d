// The descriptor walkers over a configuration descriptor, including
// descriptors whose lengths would make a naive walk loop or over-read.
#include <gtest/gtest.h>

#include <vector>

#include "configuration.h"
#include "configuration_descriptor_builder.h"

namespace {

using tq58::test::ConfigurationBuilder;

// Checks the descriptor walkers by comparing the byte offsets they return with positions worked
// out by hand. A builder produces raw bytes, AsConfiguration views them as a descriptor, and
// OffsetOf turns a returned pointer back into an offset. One well-formed sample serves the search
// tests, while damaged tails and headers check that a walk ends with null. In the calls, -1
// matches any value and a null position starts at the beginning.
const USB_CONFIGURATION_DESCRIPTOR *AsConfiguration(const std::vector<uint8_t> &bytes)
{
    // The result points into the vector's own storage, so the vector must outlive it and must not
    // be resized meanwhile.
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(bytes.data());
}

// Needs a pointer into the same vector. Null has no meaningful offset, so failed searches are
// compared with nullptr directly.
size_t OffsetOf(const std::vector<uint8_t> &bytes, const void *descriptor)
{
    return static_cast<size_t>(static_cast<const uint8_t *>(descriptor) - bytes.data());
}

// A communication interface with two class-specific descriptors and an
// interrupt endpoint, then a data interface with two settings.
std::vector<uint8_t> SampleConfiguration()
{
    // Configuration and interface descriptors take 9 bytes and endpoints 7, which gives the
    // offsets noted here and an end at 67. Adding or resizing an entry shifts the numbers the
    // tests expect.
    return ConfigurationBuilder(1)
        .interface(0, 0, 1, 0x02, 0x02, 0x01) // offset 9
        .raw({0x05, 0x24, 0x00, 0x10, 0x01})  // 18: header
        .raw({0x05, 0x24, 0x06, 0x00, 0x01})  // 23: union
        .interruptIn(0x83, 8)                 // 28
        .interface(1, 0, 0, 0x0A)             // 35
        .interface(1, 1, 2, 0x0A)             // 44
        .bulkIn()                             // 53
        .bulkOut()                            // 60
        .build();
}

TEST(DescriptorWalkers, NextDescriptorOfTypeStepsFromThePosition)
{
    auto bytes = SampleConfiguration();
    auto *configuration = AsConfiguration(bytes);
    auto *first = NextDescriptorOfType(configuration, nullptr, USB_INTERFACE_DESCRIPTOR_TYPE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OffsetOf(bytes, first), 9u);
    EXPECT_EQ(OffsetOf(bytes, NextDescriptorOfType(configuration, first, -1)), 18u);
    EXPECT_EQ(OffsetOf(bytes, NextDescriptorOfType(configuration, first, USB_ENDPOINT_DESCRIPTOR_TYPE)), 28u);
    // Offset 60 holds the last endpoint, and 60 + 7 = 67 is the end of the data.
    auto *last = NextDescriptorOfType(configuration, reinterpret_cast<const uint8_t *>(configuration) + 60, -1);
    EXPECT_EQ(last, nullptr);
}

TEST(DescriptorWalkers, NextInterfaceDescriptorMatchesNumberAndSetting)
{
    auto bytes = SampleConfiguration();
    auto *configuration = AsConfiguration(bytes);
    EXPECT_EQ(OffsetOf(bytes, NextInterfaceDescriptor(configuration, nullptr, 1, -1)), 35u);
    EXPECT_EQ(OffsetOf(bytes, NextInterfaceDescriptor(configuration, nullptr, 1, 1)), 44u);
    EXPECT_EQ(OffsetOf(bytes, NextInterfaceDescriptor(configuration, nullptr, -1, 1)), 44u);
    auto *second = NextInterfaceDescriptor(configuration, nullptr, -1, 0);
    // The search starts after the given descriptor: second is the one at 9, so the next setting 0
    // is at 35.
    EXPECT_EQ(OffsetOf(bytes, NextInterfaceDescriptor(configuration, second, -1, 0)), 35u);
    EXPECT_EQ(NextInterfaceDescriptor(configuration, nullptr, 2, -1), nullptr);
    EXPECT_EQ(NextInterfaceDescriptor(configuration, nullptr, 0, 1), nullptr);
}

TEST(DescriptorWalkers, FindDescriptorInInterfaceStopsAtTheNextInterface)
{
    auto bytes = SampleConfiguration();
    auto *configuration = AsConfiguration(bytes);
    auto *communication = NextInterfaceDescriptor(configuration, nullptr, 0, 0);
    EXPECT_EQ(OffsetOf(bytes, FindDescriptorInInterface(configuration, communication, 0x24, 0x06)), 23u);
    EXPECT_EQ(OffsetOf(bytes, FindDescriptorInInterface(configuration, communication, 0x24, -1)), 18u);
    EXPECT_EQ(OffsetOf(bytes, FindDescriptorInInterface(configuration, communication, -1, -1)), 18u);
    EXPECT_EQ(
        OffsetOf(bytes, FindDescriptorInInterface(configuration, communication, USB_ENDPOINT_DESCRIPTOR_TYPE, -1)),
        28u);
    // The data interface's endpoints lie beyond the next interface.
    EXPECT_EQ(FindDescriptorInInterface(configuration, communication, 0x24, 0x01), nullptr);
    // Setting 0 at 35 is followed directly by setting 1 at 44, which ends the search before the
    // endpoints at 53 and 60.
    auto *data = NextInterfaceDescriptor(configuration, nullptr, 1, 0);
    EXPECT_EQ(FindDescriptorInInterface(configuration, data, USB_ENDPOINT_DESCRIPTOR_TYPE, -1), nullptr);
}

struct BrokenCase {
    const char *name;
    std::vector<uint8_t> tail; // after one interface descriptor
};

class BrokenWalk : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenWalk, EndsWithoutLoopingOrOverReading)
{
    auto bytes = ConfigurationBuilder(1).interface(0, 0, 1).raw(GetParam().tail).build();
    auto *configuration = AsConfiguration(bytes);
    auto *interface = NextInterfaceDescriptor(configuration, nullptr, 0, 0);
    ASSERT_NE(interface, nullptr);
    // Three of the tails have 0x05, the endpoint type, as second byte, so a walker that matched
    // the type before checking the length would return a descriptor here.
    EXPECT_EQ(NextDescriptorOfType(configuration, interface, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    EXPECT_EQ(NextDescriptorOfType(configuration, interface, -1), nullptr);
    EXPECT_EQ(FindDescriptorInInterface(configuration, interface, -1, -1), nullptr);
    EXPECT_EQ(NextInterfaceDescriptor(configuration, interface, -1, -1), nullptr);
}

// Each tail starts at offset 18. A length of 0 would never advance, 1 is shorter than the length
// and type bytes, 7 exceeds the 4 bytes left, and a lone byte has no type.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenWalk,
                         ::testing::Values(BrokenCase{"ZeroLength", {0x00, 0x05, 0x81, 0x02}},
                                           BrokenCase{"LengthOne", {0x01, 0x05}},
                                           BrokenCase{"PastTotalLength", {0x07, 0x05, 0x81, 0x02}},
                                           BrokenCase{"SingleTrailingByte", {0x07}}),
                         [](const ::testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

TEST(DescriptorWalkers, RefusesABadConfigurationOrPosition)
{
    auto bytes = SampleConfiguration();
    auto *configuration = AsConfiguration(bytes);
    std::vector<uint8_t> wrongType = bytes;
    wrongType[1] = 0x04;
    EXPECT_EQ(NextDescriptorOfType(AsConfiguration(wrongType), nullptr, -1), nullptr);
    std::vector<uint8_t> shortHeader = bytes;
    // A configuration descriptor is 9 bytes long, so a length of 8 cannot cover its fields.
    shortHeader[0] = 8;
    EXPECT_EQ(NextDescriptorOfType(AsConfiguration(shortHeader), nullptr, -1), nullptr);
    // A position at the descriptor's very end.
    EXPECT_EQ(NextDescriptorOfType(configuration, bytes.data() + bytes.size(), -1), nullptr);
}

TEST(DescriptorWalkers, SubtypeNeedsAThirdByte)
{
    // The two-byte descriptor at 18 has the wanted type but no subtype. The byte after it is
    // already the length of the next descriptor, at 20.
    auto bytes = ConfigurationBuilder(1).interface(0, 0, 0).raw({0x02, 0x24}).raw({0x03, 0x24, 0x06}).build();
    auto *configuration = AsConfiguration(bytes);
    auto *interface = NextInterfaceDescriptor(configuration, nullptr, 0, 0);
    EXPECT_EQ(OffsetOf(bytes, FindDescriptorInInterface(configuration, interface, 0x24, 0x06)), 20u);
}

} // namespace
