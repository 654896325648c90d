// Builds USB descriptor bytes for the configuration tests: a device
// descriptor and configuration descriptors assembled from interfaces,
// endpoints and raw descriptors in the order a device would send them.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace tq58::test {

// Two-byte fields are stored low byte first, so vendor 0x1B3C becomes 3C 1B. Passing another
// bLength changes only the first byte: the result still holds 18 bytes, which lets a test send a
// descriptor that lies about its length.
inline std::vector<uint8_t> DeviceDescriptorBytes(uint8_t configurations, uint8_t bLength = 18,
                                                  uint16_t vendor = 0x1B3C, uint16_t product = 0x0A25)
{
    return {bLength,
            0x01,
            0x00,
            0x02,
            0x00,
            0x00,
            0x00,
            0x40,
            uint8_t(vendor & 0xFF),
            uint8_t(vendor >> 8),
            uint8_t(product & 0xFF),
            uint8_t(product >> 8),
            0x00,
            0x01,
            0x01,
            0x02,
            0x03,
            configurations};
}

// Collects descriptors in call order and puts the configuration header in front of them only in
// build(). The setters return the builder for chaining, and build() changes nothing, so a builder
// can be extended and built again.
class ConfigurationBuilder {
public:
    explicit ConfigurationBuilder(uint8_t value = 1, uint8_t attributes = 0x80) : value_(value), attributes_(attributes)
    {}

    // The endpoint count is written as given and not checked against the endpoint() calls that
    // follow. The caller must keep the two in step, or leave them apart on purpose.
    ConfigurationBuilder &interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF,
                                    uint8_t subclass = 0x00, uint8_t protocol = 0x00)
    {
        // A set of numbers and not a counter: two alternate settings of interface 0 count as one
        // interface.
        numbers_.set(number);
        body_.insert(body_.end(), {0x09, 0x04, number, alternate, endpoints, cls, subclass, protocol, 0x00});
        return *this;
    }
    ConfigurationBuilder &endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket = 64, uint8_t interval = 0)
    {
        body_.insert(body_.end(),
                     {0x07, 0x05, address, attributes, uint8_t(maxPacket & 0xFF), uint8_t(maxPacket >> 8), interval});
        return *this;
    }
    ConfigurationBuilder &bulkIn(uint8_t address = 0x81) { return endpoint(address, 0x02); }
    ConfigurationBuilder &bulkOut(uint8_t address = 0x02) { return endpoint(address, 0x02); }
    ConfigurationBuilder &interruptIn(uint8_t address, uint8_t interval)
    {
        return endpoint(address, 0x03, 16, interval);
    }
    // Appended unchecked, so malformed descriptors are possible. An interface descriptor added
    // this way is not counted in the header's interface count.
    ConfigurationBuilder &raw(std::vector<uint8_t> bytes)
    {
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // bNumInterfaces as given instead of the count a device reports: one for
    // each interface number, whatever its alternate settings.
    ConfigurationBuilder &interfaceCount(uint8_t count)
    {
        interfaceCount_ = count;
        return *this;
    }
    // wTotalLength as given instead of the real length.
    ConfigurationBuilder &totalLength(uint16_t length)
    {
        totalLength_ = length;
        return *this;
    }

    std::vector<uint8_t> build() const
    {
        // The total covers the 9-byte header and the body. PlainDataConfiguration gives 9 + 9 + 7
        // + 7 = 32. An override changes only this field, and the bytes returned stay the same.
        uint16_t total = totalLength_ ? *totalLength_ : uint16_t(9 + body_.size());
        std::vector<uint8_t> bytes = {0x09,
                                      0x02,
                                      uint8_t(total & 0xFF),
                                      uint8_t(total >> 8),
                                      interfaceCount_ ? *interfaceCount_ : uint8_t(numbers_.count()),
                                      value_,
                                      0x00,
                                      attributes_,
                                      0x32};
        bytes.insert(bytes.end(), body_.begin(), body_.end());
        return bytes;
    }

private:
    uint8_t value_;
    uint8_t attributes_;
    // One bit for each value a uint8_t can take, so set() cannot go out of range.
    std::bitset<256> numbers_;
    // Optional, so that an override of zero can be told from no override.
    std::optional<uint8_t> interfaceCount_;
    std::optional<uint16_t> totalLength_;
    std::vector<uint8_t> body_;
};

// A data interface with one bulk IN and one bulk OUT pipe.
inline ConfigurationBuilder PlainDataConfiguration(uint8_t value = 1, uint8_t interfaceNumber = 0,
                                                   uint8_t attributes = 0x80)
{
    ConfigurationBuilder builder(value, attributes);
    builder.interface(interfaceNumber, 0, 2).bulkIn(0x81).bulkOut(0x02);
    return builder;
}

} // namespace tq58::test
