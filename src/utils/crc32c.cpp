/*
 * Computes CRC-32C by one of two routes that give the same value: table look-ups, or the SSE4.2
 * instruction on x86. The public call picks a route on first use and keeps it. The raw functions
 * carry the inverted register, so the entry points invert on the way in and out. On x86-64 the
 * instruction route aligns the pointer, runs three streams over long and then short blocks, and
 * ends with 8-byte steps and single bytes; shift tables built at compile time join the streams.
 */
#include "utils/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVANE_CRC32C_X86 1
#endif

namespace utils {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

// Table k gives the effect of a byte followed by k zero bytes, so that eight
// bytes fold in with eight independent look-ups.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t entry = i;
        // Eight steps, one per bit. For i = 128, seven shifts bring the entry to 1 and the eighth
        // drops that bit, so t[0][128] is the polynomial itself.
        for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) ? (entry >> 1) ^ kReflectedPolynomial : entry >> 1;
        t[0][i] = entry;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        // The usual byte step with an input of 0, applied to the entry of the table before.
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr SliceTables kSlices = makeSliceTables();

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    // The first byte in memory must be the lowest byte of the word, as the register is reflected.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The register works on the inverted value; these take and give it raw.
std::uint32_t portableRaw(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    for (; n >= 8; n -= 8, p += 8) {
        // The register is folded into the first four bytes and so used up; no shifted remainder is
        // carried over.
        const std::uint64_t word = load64(p) ^ c;
        const auto lo = static_cast<std::uint32_t>(word);
        const auto hi = static_cast<std::uint32_t>(word >> 32);
        // The first byte has seven more behind it in the word and takes table 7; the last has none
        // and takes table 0.
        c = kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^ kSlices[5][(lo >> 16) & 0xFF] ^
            kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFF] ^ kSlices[2][(hi >> 8) & 0xFF] ^
            kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
    }
    for (; n > 0; --n, ++p) c = kSlices[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c;
}

#if QUORVANE_CRC32C_X86

// Advancing a raw register over n zero bytes is linear over GF(2); these
// tables apply it for a fixed n one register byte at a time. They let three
// independent streams over consecutive blocks be joined into one value.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

// m[bit] is the image of a register with just that bit set; by linearity the images of the set
// bits are XORed together.
constexpr std::uint32_t applyMatrix(const std::array<std::uint32_t, 32>& m, std::uint32_t v) {
    std::uint32_t out = 0;
    for (int bit = 0; v != 0; ++bit, v >>= 1) {
        if (v & 1) out ^= m[bit];
    }
    return out;
}

constexpr ShiftTables makeShiftTables(std::size_t zeroBytes) {
    // One zero bit: the register shifts right, the polynomial enters when
    // bit 0 leaves.
    std::array<std::uint32_t, 32> step{};
    step[0] = kReflectedPolynomial;
    for (int bit = 1; bit < 32; ++bit) step[bit] = 1u << (bit - 1);
    // The operator for zeroBytes * 8 zero bits, by repeated squaring.
    std::array<std::uint32_t, 32> result{};
    for (int bit = 0; bit < 32; ++bit) result[bit] = 1u << bit;
    // step advances by 1, 2, 4 and so on bits. For 256 bytes, bits is 2048 = 2^11, so step is
    // squared eleven times before it is applied to result once.
    for (std::size_t bits = zeroBytes * 8; bits != 0; bits >>= 1) {
        if (bits & 1) {
            std::array<std::uint32_t, 32> next{};
            for (int bit = 0; bit < 32; ++bit) next[bit] = applyMatrix(step, result[bit]);
            result = next;
        }
        std::array<std::uint32_t, 32> squared{};
        for (int bit = 0; bit < 32; ++bit) squared[bit] = applyMatrix(step, step[bit]);
        step = squared;
    }
    ShiftTables t{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = applyMatrix(result, b << (8 * k));
    }
    return t;
}

std::uint32_t shift(const ShiftTables& t, std::uint32_t c) noexcept {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

// Both must be multiples of 8, the stride inside a block, and each shift table must be paired with
// the block size it was built for.
constexpr std::size_t kLongBlock = 8192;
constexpr std::size_t kShortBlock = 256;
constexpr ShiftTables kShiftLong = makeShiftTables(kLongBlock);
constexpr ShiftTables kShiftShort = makeShiftTables(kShortBlock);

// The target attribute lets this compile without SSE4.2 enabled for the whole build; call it only
// where the processor has the instruction.
__attribute__((target("sse4.2"))) std::uint32_t hardwareBytes(std::uint32_t c, const std::uint8_t* p,
                                                               std::size_t n) noexcept {
    for (; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
    return c;
}

#if defined(__x86_64__)
// The instruction has a latency of three cycles and a throughput of one, so
// three independent streams keep it busy.
template <std::size_t kBlock>
__attribute__((target("sse4.2"))) std::uint32_t hardwareTriple(std::uint32_t c, const std::uint8_t*& p,
                                                                std::size_t& n, const ShiftTables& t) noexcept {
    while (n >= 3 * kBlock) {
        // b and d start at zero because the effect of the earlier register travels through a
        // alone.
        std::uint64_t a = c, b = 0, d = 0;
        for (std::size_t i = 0; i < kBlock; i += 8) {
            a = _mm_crc32_u64(a, load64(p + i));
            b = _mm_crc32_u64(b, load64(p + kBlock + i));
            d = _mm_crc32_u64(d, load64(p + 2 * kBlock + i));
        }
        // a is followed by two more blocks and so is shifted twice, b by one and shifted once, d
        // by none.
        c = shift(t, shift(t, static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
            static_cast<std::uint32_t>(d);
        p += 3 * kBlock;
        n -= 3 * kBlock;
    }
    return c;
}
#endif

__attribute__((target("sse4.2"))) std::uint32_t hardwareRaw(std::uint32_t c, const std::uint8_t* p,
                                                             std::size_t n) noexcept {
#if defined(__x86_64__)
    // Bytes up to the next multiple of 8: an address whose low three bits are 3 gives 5, an
    // aligned one gives 8 & 7 = 0.
    const std::size_t misaligned = (8 - (reinterpret_cast<std::uintptr_t>(p) & 7)) & 7;
    const std::size_t head = misaligned < n ? misaligned : n;
    c = hardwareBytes(c, p, head);
    p += head;
    n -= head;
    // Afterwards fewer than 24576 bytes remain, and after the short blocks fewer than 768.
    c = hardwareTriple<kLongBlock>(c, p, n, kShiftLong);
    c = hardwareTriple<kShortBlock>(c, p, n, kShiftShort);
    std::uint64_t wide = c;
    for (; n >= 8; n -= 8, p += 8) wide = _mm_crc32_u64(wide, load64(p));
    c = static_cast<std::uint32_t>(wide);
#else
    for (; n >= 4; n -= 4, p += 4) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof(word));
        c = _mm_crc32_u32(c, word);
    }
#endif
    return hardwareBytes(c, p, n);
}

#endif  // QUORVANE_CRC32C_X86

using RawUpdate = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t) noexcept;

RawUpdate chooseUpdate() noexcept {
#if QUORVANE_CRC32C_X86
    if (__builtin_cpu_supports("sse4.2")) return hardwareRaw;
#endif
    return portableRaw;
}

}  // namespace

void crc32c(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept {
    // Initialised once, even when several threads make the first call together.
    static const RawUpdate update = chooseUpdate();
    if (size == 0) return;
    // The closing inversion is undone by the opening one of the next call, so pieces chain; a
    // start of 0 gives a register of all ones.
    crc = ~update(~crc, data, size);
}

namespace detail {

void crc32cPortable(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept {
    if (size == 0) return;
    crc = ~portableRaw(~crc, data, size);
}

bool crc32cHardwareAvailable() noexcept {
#if QUORVANE_CRC32C_X86
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

void crc32cHardware(std::uint32_t& crc, const std::uint8_t* data, std::size_t size) noexcept {
#if QUORVANE_CRC32C_X86
    if (size == 0 || !crc32cHardwareAvailable()) return crc32cPortable(crc, data, size);
    crc = ~hardwareRaw(~crc, data, size);
#else
    crc32cPortable(crc, data, size);
#endif
}

}  // namespace detail
}  // namespace utils
