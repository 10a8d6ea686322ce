// A POSIX ustar writer for song bundles. Entry names that are longer than 100 bytes or hold any
// byte outside ASCII get a pax extended header ('x') with a "path" record just before their own
// header, whose name field then keeps only the ASCII characters, cut to 100 bytes. Entries of
// 8 GiB or more, past the 11 octal digits of the size field, get a "size" record in that header
// and 0 in the field. Payloads are
// padded to 512 bytes; Close writes the two zero blocks of the end marker and nothing after them.
//
// Header layout (512 bytes): name[100] mode[8] uid[8] gid[8] size[12] mtime[12] chksum[8]
// typeflag[1] linkname[100] magic[6] "ustar\0" version[2] "00" uname[32] gname[32] devmajor[8]
// devminor[8] prefix[155] pad[12]. Numbers are zero-padded octal ending in a NUL.
#ifndef MARLIN_PACKER_TAR_WRITER_H_
#define MARLIN_PACKER_TAR_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_sink.h"
#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

inline constexpr size_t kTarBlockSize = 512;

// Builds one 512-byte header block for a regular file ('0') or a pax header ('x').
Bytes MakeTarHeader(std::string_view name, int64_t size, int64_t mtime, char typeflag);
// The largest size the ustar size field holds: 11 octal digits.
inline constexpr int64_t kTarMaxUstarSize = (int64_t{1} << 33) - 1;

// A pax record: "<len> <key>=<value>\n", where <len> counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value);
// The pax "path" record.
std::string PaxPathRecord(std::string_view name);

class TarWriter {
 public:
  // Writes to `out` (not owned), for example an .xz encoder.
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Starts a regular-file entry of `size` bytes, mode 0644, uid/gid 0. Fails if the previous
  // entry got fewer bytes than it declared.
  Status WriteHeader(std::string_view name, int64_t size, int64_t mtime);
  // Appends payload bytes to the current entry; fails past its declared size.
  Status Write(ByteView data);
  // Pads the last entry and writes the end-of-archive marker.
  Status Close();

 private:
  Status FinishEntry();
  Status WriteAll(ByteView data);

  ByteSink& out_;
  std::string name_;       // the current entry, for messages
  int64_t remaining_ = 0;  // payload bytes still owed to the current entry
  int64_t written_ = 0;    // payload bytes of the current entry so far
  bool closed_ = false;
};

}  // namespace marlin

#endif  // MARLIN_PACKER_TAR_WRITER_H_
