#include "SymbolLog.h"

#include <algorithm>
#include <cstring>

namespace {

const std::size_t kChunkBytes = 4096;
// A record: the line's number (8 bytes), its length (2 bytes), its bytes.
// Records never straddle chunks.
const std::size_t kNumberBytes = 8;
const std::size_t kLengthBytes = 2;
const std::size_t kRecordHead = kNumberBytes + kLengthBytes;
const std::size_t kLongestLine = kChunkBytes - kRecordHead;

}  // namespace

struct SymbolLog::Chunk {
    // A chain is let go by recursion, one level per chunk: a client's bound
    // (1 MiB) is a few hundred chunks.
    Chunk(std::uint64_t position, std::uint64_t lineBytes) : start(position), lineStart(lineBytes) {}

    const std::uint64_t start;              // position of its first byte
    const std::uint64_t lineStart;          // bytes of the lines before its first one
    std::atomic<std::uint32_t> used{0};     // bytes of whole records; they never change
    std::shared_ptr<Chunk> next;            // set once, before hasNext
    std::atomic<bool> hasNext{false};       // set once `used` is final
    char bytes[kChunkBytes];
};

std::uint64_t SymbolLog::Cursor::Here() const { return m_chunk->start + m_nOffset; }

SymbolLog::SymbolLog() : m_tail(std::make_shared<Chunk>(0, 0)), m_nHead(0) {}

void SymbolLog::Add(Cursor& cursor) {
    cursor.m_chunk = m_tail;
    cursor.m_nOffset = m_tail->used.load();
    cursor.m_nLineOffset = static_cast<std::uint32_t>(m_nLineBytes.load() - m_tail->lineStart);
    cursor.m_nPosition = cursor.Here();
    cursor.m_nLinesTaken = m_nLineBytes.load();
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    m_cursors.push_back(&cursor);
}

std::size_t SymbolLog::Remove(Cursor& cursor) {
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    Unsleep(cursor);
    cursor.m_bDropped = true;
    m_cursors.erase(std::remove(m_cursors.begin(), m_cursors.end(), &cursor), m_cursors.end());
    cursor.m_chunk.reset();
    return m_cursors.size();
}

unsigned int SymbolLog::Append(const char* line, std::size_t length, LineNumbers& numbers) {
    length = std::min(length, kLongestLine);
    const std::size_t record = kRecordHead + length;
    unsigned int work = 0;
    std::uint32_t used = m_tail->used.load(std::memory_order_relaxed);
    if (used + record > kChunkBytes) {
        std::shared_ptr<Chunk> next = std::make_shared<Chunk>(m_tail->start + used, m_nLineBytes.load());
        m_tail->next = next;
        m_tail->hasNext.store(true, std::memory_order_release);
        m_tail = std::move(next);
        used = 0;
        work |= DropThoseBehind;
    }
    const std::uint64_t number = numbers.Next();
    const std::uint16_t size = static_cast<std::uint16_t>(length);
    char* at = m_tail->bytes + used;
    std::memcpy(at, &number, kNumberBytes);
    std::memcpy(at + kNumberBytes, &size, kLengthBytes);
    std::memcpy(at + kRecordHead, line, length);
    used += static_cast<std::uint32_t>(record);
    m_tail->used.store(used, std::memory_order_release);
    m_nLineBytes.store(m_nLineBytes.load() + length);
    m_nHead.store(m_tail->start + used);
    numbers.Publish(number);
    // Paired with Sleep, which counts itself in before it looks at the head.
    if (m_nSleepers.load() > 0) work |= WakeSleepers;
    return work;
}

void SymbolLog::WakeTheSleepers() {
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    const std::uint64_t head = m_nHead.load();
    auto stay = std::partition(m_sleepers.begin(), m_sleepers.end(),
                               [head](const Cursor* c) { return c->m_nPosition.load() >= head; });
    for (auto it = stay; it != m_sleepers.end(); ++it) {
        (*it)->m_bSleeping = false;
        (*it)->m_pReader->Wake();
    }
    m_sleepers.erase(stay, m_sleepers.end());
    m_nSleepers = m_sleepers.size();
}

void SymbolLog::DropTheClientsBehind() {
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    const std::uint64_t lineBytes = m_nLineBytes.load();
    for (Cursor* cursor : m_cursors) {
        // A cursor may have taken lines appended after `lineBytes` was read.
        const std::uint64_t taken = cursor->m_nLinesTaken.load();
        if (cursor->m_bDropped || taken >= lineBytes || lineBytes - taken <= cursor->m_nBound) continue;
        cursor->m_bDropped = true;
        Unsleep(*cursor);
        cursor->m_pReader->FellBehind();
    }
}

template <typename Visit>
void SymbolLog::Walk(Cursor& cursor, bool advance, Visit visit) {
    const Chunk* chunk = cursor.m_chunk.get();
    std::uint32_t offset = cursor.m_nOffset;
    std::uint32_t lineOffset = cursor.m_nLineOffset;
    bool going = true;
    while (going) {
        const std::uint32_t used = chunk->used.load(std::memory_order_acquire);
        while (offset < used) {
            std::uint64_t number;
            std::uint16_t length;
            std::memcpy(&number, chunk->bytes + offset, kNumberBytes);
            std::memcpy(&length, chunk->bytes + offset + kNumberBytes, kLengthBytes);
            if (!visit(number, chunk->bytes + offset + kRecordHead, length)) {
                going = false;
                break;
            }
            offset += static_cast<std::uint32_t>(kRecordHead + length);
            lineOffset += length;
        }
        // `used` is final once the next chunk is there; look at it again
        // after seeing the next one.
        if (!going || !chunk->hasNext.load(std::memory_order_acquire)) break;
        if (chunk->used.load(std::memory_order_acquire) != offset) continue;
        chunk = chunk->next.get();  // kept alive by the chunk before it
        offset = 0;
        lineOffset = 0;
    }
    if (!advance) return;
    if (chunk != cursor.m_chunk.get()) {
        // The chain from the cursor's chunk holds `chunk`; walk it again
        // for the owning pointer.
        std::shared_ptr<Chunk> owner = cursor.m_chunk;
        while (owner.get() != chunk) owner = owner->next;
        cursor.m_chunk = std::move(owner);
    }
    cursor.m_nOffset = offset;
    cursor.m_nLineOffset = lineOffset;
    cursor.m_nPosition.store(cursor.Here());
    cursor.m_nLinesTaken.store(chunk->lineStart + lineOffset);
}

void SymbolLog::Take(Cursor& cursor, std::size_t most, std::string& out) {
    std::size_t taken = 0;
    Walk(cursor, true, [&](std::uint64_t, const char* line, std::size_t length) {
        if (taken >= most) return false;
        out.append(line, length);
        taken += length;
        return true;
    });
}

std::uint64_t SymbolLog::LimitWithin(Cursor& cursor, std::size_t most, std::uint64_t limit) const {
    std::size_t bytes = 0;
    bool first = true;
    Walk(cursor, false, [&](std::uint64_t number, const char*, std::size_t length) {
        if (number > limit) return false;
        bytes += length;
        if (bytes > most && !first) {
            limit = number - 1;
            return false;
        }
        first = false;
        return true;
    });
    return limit;
}

void SymbolLog::TakeUpTo(Cursor& cursor, std::uint64_t limit, Taken& out) {
    Walk(cursor, true, [&](std::uint64_t number, const char* line, std::size_t length) {
        if (number > limit) return false;
        out.bytes.append(line, length);
        out.lines.emplace_back(number, length);
        return true;
    });
}

bool SymbolLog::Sleep(Cursor& cursor) {
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        if (cursor.m_bDropped) return false;
        if (!cursor.m_bSleeping) {
            cursor.m_bSleeping = true;
            m_sleepers.push_back(&cursor);
            ++m_nSleepers;
        }
    }
    // Paired with Append, which publishes the head before it counts the
    // sleepers: one of the two sees the other.
    return cursor.Here() >= m_nHead.load();
}

void SymbolLog::Unsleep(Cursor& cursor) {
    if (!cursor.m_bSleeping) return;
    cursor.m_bSleeping = false;
    m_sleepers.erase(std::remove(m_sleepers.begin(), m_sleepers.end(), &cursor), m_sleepers.end());
    m_nSleepers = m_sleepers.size();
}
