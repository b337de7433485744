#include "StreamCacheTable.h"

#include <utility>

namespace {

const std::size_t kInitialSlots = 16;
const unsigned int kInitialShift = 64 - 4;

// Mixes both words; the caller takes the top bits, which depend on all of them.
std::uint64_t Hash(const StreamCacheTable::Key& key) {
    const std::uint64_t high = key.high * 0x9E3779B97F4A7C15ull;
    const std::uint64_t mixed = key.low ^ ((high << 31) | (high >> 33));
    return mixed * 0xD6E8FEB86659FD93ull;
}

}  // namespace

StreamCacheTable::StreamCacheTable() : m_slots(kInitialSlots), m_nSize(0), m_nShift(kInitialShift) {}

std::size_t StreamCacheTable::Home(const Key& key) const { return static_cast<std::size_t>(Hash(key) >> m_nShift); }

std::size_t StreamCacheTable::Locate(const Key& key) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = Home(key);
    // Never more than half full, so a free slot ends every run.
    while (m_slots[i].cache && m_slots[i].key != key) i = (i + 1) & mask;
    return i;
}

StreamCacheTable::Handle* StreamCacheTable::Find(const Key& key) {
    Slot& slot = m_slots[Locate(key)];
    return slot.cache ? &slot.cache : nullptr;
}

StreamCacheTable::Handle& StreamCacheTable::Insert(const Key& key, Handle cache) {
    if ((m_nSize + 1) * 2 > m_slots.size()) Grow();
    Slot& slot = m_slots[Locate(key)];
    slot.key = key;
    slot.cache = std::move(cache);
    ++m_nSize;
    return slot.cache;
}

StreamCacheTable::Handle StreamCacheTable::Erase(const Key& key) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = Locate(key);
    Handle taken = std::move(m_slots[hole].cache);
    if (!taken) return taken;
    m_slots[hole].cache.reset();
    --m_nSize;
    // Closes the hole: a later entry of the run whose home is not between
    // the hole and itself moves back into it, so every run stays unbroken.
    for (std::size_t next = (hole + 1) & mask; m_slots[next].cache; next = (next + 1) & mask) {
        const std::size_t home = Home(m_slots[next].key);
        const bool staysPut = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (staysPut) continue;
        m_slots[hole] = std::move(m_slots[next]);
        m_slots[next].cache.reset();
        hole = next;
    }
    return taken;
}

std::vector<StreamCacheTable::Handle> StreamCacheTable::TakeAll() {
    std::vector<Handle> taken;
    taken.reserve(m_nSize);
    for (Slot& slot : m_slots)
        if (slot.cache) taken.push_back(std::move(slot.cache));
    for (Slot& slot : m_slots) slot.cache.reset();
    m_nSize = 0;
    return taken;
}

void StreamCacheTable::Grow() {
    std::vector<Slot> old(m_slots.size() * 2);
    old.swap(m_slots);
    --m_nShift;
    const std::size_t mask = m_slots.size() - 1;
    for (Slot& slot : old) {
        if (!slot.cache) continue;
        std::size_t i = Home(slot.key);
        while (m_slots[i].cache) i = (i + 1) & mask;
        m_slots[i] = std::move(slot);
    }
}
