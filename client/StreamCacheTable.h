// The per-symbol stream caches of one session, by packed subscription key.
// Looked up once per stream update, so it is an open-addressing table: the
// key and the cache handle of an entry share one slot, and a look-up reads
// one or two neighbouring slots however many symbols are subscribed. Its
// order is never used. Not locked: its owner guards it.
#ifndef QUORVEX_STREAM_CACHE_TABLE_H
#define QUORVEX_STREAM_CACHE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RivuzoVavevSymbol.h"

class StreamCache;

class StreamCacheTable {
public:
    typedef RivuzoVavev::Symbol::PackedKey Key;
    typedef std::shared_ptr<StreamCache> Handle;

    StreamCacheTable();

    // The key's handle, or null when the key is absent.
    Handle* Find(const Key& key);
    // Adds a key that is absent, with a non-empty handle.
    Handle& Insert(const Key& key, Handle cache);
    // Takes the key's handle out of the table; empty when the key is absent.
    Handle Erase(const Key& key);
    // Takes every handle out, emptying the table; its room stays.
    std::vector<Handle> TakeAll();

    std::size_t Size() const { return m_nSize; }

private:
    struct Slot {
        Key key;
        Handle cache;  // empty: a free slot
    };

    std::size_t Home(const Key& key) const;
    std::size_t Locate(const Key& key) const;  // the key's slot, or the free slot that ends its run
    void Grow();

    std::vector<Slot> m_slots;  // a power of two, at most half full
    std::size_t m_nSize;
    unsigned int m_nShift;  // 64 - log2(slot count): the hash's top bits pick the home slot
};

#endif
