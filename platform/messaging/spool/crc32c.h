// CRC32C (the Castagnoli polynomial, as iSCSI, ext4 and many logs use it),
// which the spool's records and checkpoints carry so that a reader accepts
// nothing torn or changed. Uses the processor's CRC32 instruction where
// there is one (x86-64 with SSE 4.2), a table otherwise.
#ifndef QEL_PLATFORM_MESSAGING_SPOOL_CRC32C_H
#define QEL_PLATFORM_MESSAGING_SPOOL_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace qel::messaging {

// The CRC32C of `size` bytes at `data`, continuing from `crc` (0 to start).
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);

} // namespace qel::messaging

#endif
