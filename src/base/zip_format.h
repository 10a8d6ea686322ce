// The ZIP record signatures and header fields that the part writer and the part reader share.
// Every multi-byte field of the format is little-endian.
#ifndef MARLIN_BASE_ZIP_FORMAT_H_
#define MARLIN_BASE_ZIP_FORMAT_H_

#include <cstdint>

namespace marlin {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;

// The largest values of the 16- and 32-bit fields, which also mean "the value is in the ZIP64
// record".
inline constexpr uint16_t kMax16 = 0xFFFF;
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;

// General-purpose flag bit 3: sizes and CRC-32 follow the data in a data descriptor.
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;
// The header ID of the ZIP64 extended information extra field.
inline constexpr uint16_t kZip64ExtraId = 0x0001;

}  // namespace marlin

#endif  // MARLIN_BASE_ZIP_FORMAT_H_
