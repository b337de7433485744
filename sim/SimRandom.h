// Counter-based pseudo-random draws for the simulated market. Every value is
// a pure function of (seed, keys), so any bar or tick can be produced on its
// own, in any order, from any thread, and the same request always gives the
// same bytes.
#ifndef QUORVEX_SIM_RANDOM_H
#define QUORVEX_SIM_RANDOM_H

#include <cstdint>
#include <string>

namespace sim {

inline std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// One 64-bit draw for a seed and up to three keys (day, minute, purpose...).
inline std::uint64_t Draw(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    return SplitMix64(seed ^ SplitMix64(a ^ SplitMix64(b ^ SplitMix64(c))));
}

// Uniform in [0, 1).
inline double UnitInterval(std::uint64_t h) {
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Approximately standard normal: the sum of four 16-bit uniforms, centred and
// scaled to unit variance. Cheap and without library calls.
inline double StandardNormal(std::uint64_t h) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>((h >> (16 * i)) & 0xFFFFu) / 65536.0;
    return (sum - 2.0) * 1.7320508075688772;
}

// Uniform in [0, n) from the high 32 bits of a full 64-bit draw; 0 when n
// is 0. Multiply and shift instead of a slow 64-bit modulo.
inline std::uint32_t Below(std::uint64_t h, std::uint32_t n) {
    return static_cast<std::uint32_t>(((h >> 32) * n) >> 32);
}

// A sequence of draws from one starting draw, for the many values of one
// minute or one day that are always produced together and in order.
class DrawStream {
public:
    explicit DrawStream(std::uint64_t start) : m_state(start) {}
    std::uint64_t Next() {
        m_state += 0x9E3779B97F4A7C15ULL;
        return SplitMix64(m_state);
    }
    // Each 64-bit draw serves two bounded values.
    std::uint32_t Below(std::uint32_t n) {
        std::uint64_t bits;
        if (m_halfReady) {
            bits = m_half;
            m_halfReady = false;
        } else {
            const std::uint64_t v = Next();
            bits = v >> 32;
            m_half = v & 0xFFFFFFFFu;
            m_halfReady = true;
        }
        return static_cast<std::uint32_t>((bits * n) >> 32);
    }
    double Unit() { return UnitInterval(Next()); }
    double Normal() { return StandardNormal(Next()); }

private:
    std::uint64_t m_state;
    std::uint64_t m_half = 0;
    bool m_halfReady = false;
};

// Seed of a symbol: FNV-1a over its text, then mixed.
inline std::uint64_t SeedOfText(const std::string& text) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ULL;
    }
    return SplitMix64(h);
}

}  // namespace sim

#endif
