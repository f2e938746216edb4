/*
 * Computes CRC32C eight bytes a step, with the processor's instruction or with lookup tables, and
 * gives the same value either way. The entry point inverts the running value, hands it to one of
 * two loops and inverts what comes back, so the loops work on the bare register. The tables are
 * built at compile time, while the choice of loop is made once, at start-up.
 */
#include "messaging/spool/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qel::messaging {

namespace {

constexpr std::uint32_t polynomial = 0x82f63b78; // reflected

// Eight tables, for eight bytes a step.
using CTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CTables MakeTables()
{
    CTables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ polynomial : crc >> 1;
        }
        tables[0][byte] = crc;
    }
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        for (std::size_t table = 1; table < 8; ++table) {
            // tables[n][b] is the register after byte b and then n zero bytes, so eight lookups
            // xored together equal eight single-byte steps.
            const std::uint32_t previous = tables[table - 1][byte];
            tables[table][byte] = (previous >> 8) ^ tables[0][previous & 0xff];
        }
    }
    return tables;
}

constexpr CTables tables = MakeTables();

std::uint32_t ByTable(const unsigned char* bytes, std::size_t size, std::uint32_t crc)
{
    while (size >= 8) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        low = __builtin_bswap32(low);
        high = __builtin_bswap32(high);
#endif
        // The old register only meets the first four bytes. The first byte has seven more after it
        // in the step, hence tables[7].
        low ^= crc;
        crc = tables[7][low & 0xff] ^ tables[6][(low >> 8) & 0xff] ^ tables[5][(low >> 16) & 0xff] ^
              tables[4][low >> 24] ^ tables[3][high & 0xff] ^ tables[2][(high >> 8) & 0xff] ^
              tables[1][(high >> 16) & 0xff] ^ tables[0][high >> 24];
        bytes += 8;
        size -= 8;
    }
    while (size-- > 0) {
        crc = (crc >> 8) ^ tables[0][(crc ^ *bytes++) & 0xff];
    }
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t ByInstruction(const unsigned char* bytes, std::size_t size,
                                                                std::uint32_t crc)
{
    std::uint64_t wide = crc;
    while (size >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, 8);
        wide = _mm_crc32_u64(wide, word);
        bytes += 8;
        size -= 8;
    }
    crc = static_cast<std::uint32_t>(wide);
    while (size-- > 0) {
        crc = _mm_crc32_u8(crc, *bytes++);
    }
    return crc;
}

// Reads as false until this initialiser has run, so a checksum taken earlier during start-up goes
// through the tables.
const bool hasInstruction = [] {
    __builtin_cpu_init(); // may run before the library's own initialisers
    return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

} // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Undoes the inversion that ended the previous call, so a checksum can be continued; a first
    // call with 0 starts from all ones.
    crc = ~crc;
#if defined(__x86_64__)
    if (hasInstruction) {
        return ~ByInstruction(bytes, size, crc);
    }
#endif
    return ~ByTable(bytes, size, crc);
}

} // namespace qel::messaging
