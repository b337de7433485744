#include "PayloadCipher.h"

#include <cstdint>
#include <cstring>

#include "WireFormat.h"

namespace {

namespace QP = QuorvexProtocol;

const std::size_t kMinLibraryKeySize = CryptoPP::Blowfish::MIN_KEYLENGTH;
typedef std::lock_guard<std::mutex> CipherLock;

// Blowfish accepts keys of 1 to 56 bytes, but the library we build on refuses
// keys under 4. The key schedule reads the key cyclically, so a short key
// repeated a whole number of times to at least 4 bytes gives exactly the
// same cipher.
std::vector<unsigned char> LibraryKey(const unsigned char* key, unsigned int length) {
    std::vector<unsigned char> out(key, key + length);
    while (out.size() < kMinLibraryKeySize) out.insert(out.end(), key, key + length);
    return out;
}

// Whole blocks of `length` only; a trailing partial block is neither read
// nor written. ECB blocks are independent, so in place is fine.
void ProcessBlocks(const CryptoPP::BlockTransformation& cipher, const unsigned char* in, unsigned char* out,
                   std::size_t length) {
    for (std::size_t offset = 0; offset + QP::kCipherBlockSize <= length; offset += QP::kCipherBlockSize)
        cipher.ProcessBlock(in + offset, out + offset);
}

bool BlockFormUsable(const unsigned char* data, unsigned int length, const unsigned char* out) {
    if (length % QP::kCipherBlockSize != 0) return false;
    return length == 0 || (data != nullptr && out != nullptr);
}

}  // namespace

PayloadCipher::PayloadCipher(const unsigned char* key, unsigned int length) {
    if (key == nullptr || length == 0 || length > QP::kMaxCipherKeySize) return;
    m_key.assign(key, key + length);
    const std::vector<unsigned char> libraryKey = LibraryKey(key, length);
    m_encryption.reset(new CryptoPP::BlowfishEncryption(libraryKey.data(), libraryKey.size()));
    m_decryption.reset(new CryptoPP::BlowfishDecryption(libraryKey.data(), libraryKey.size()));
}

unsigned int PayloadCipher::EncryptContainer(const unsigned char* data, unsigned int length,
                                             std::vector<unsigned char>& out) const {
    if (!Valid() || (data == nullptr && length != 0)) return 0;
    const std::size_t size = QP::ContainerSize(length);
    if (size > UINT32_MAX) return 0;  // the size could not be reported

    // Built apart from out: data may lie inside it.
    std::vector<unsigned char> container(size);
    QP::PutU32(container.data(), length);
    if (length != 0) std::memcpy(container.data() + QP::kContainerPrefixSize, data, length);
    const std::size_t padFrom = QP::kContainerPrefixSize + length;
    std::memset(container.data() + padFrom, 0, size - padFrom);
    {
        CipherLock lock(m_mutexEncryption);
        ProcessBlocks(*m_encryption, container.data(), container.data(), size);
    }
    out.swap(container);
    return static_cast<unsigned int>(size);
}

// The length prefix is checked against the deciphered whole blocks, not the
// raw length, so a trailing partial block is never taken for plaintext.
unsigned int PayloadCipher::DecryptContainer(const unsigned char* data, unsigned int length,
                                             std::vector<unsigned char>& out) const {
    if (!Valid() || length < QP::kContainerPrefixSize || data == nullptr) return 0;
    const std::size_t deciphered = length / QP::kCipherBlockSize * QP::kCipherBlockSize;
    if (deciphered == 0) return static_cast<unsigned int>(out.size());

    CipherLock lock(m_mutexDecryption);
    // The first block tells whether the rest is wanted at all.
    unsigned char first[QP::kCipherBlockSize];
    m_decryption->ProcessBlock(data, first);
    const std::uint32_t n = QP::GetU32(first);
    if (n > deciphered - QP::kContainerPrefixSize) return static_cast<unsigned int>(out.size());

    // Deciphered straight into out, the prefix skipped; the pad is cut off.
    out.resize(deciphered - QP::kContainerPrefixSize);
    std::memcpy(out.data(), first + QP::kContainerPrefixSize, QP::kCipherBlockSize - QP::kContainerPrefixSize);
    ProcessBlocks(*m_decryption, data + QP::kCipherBlockSize,
                  out.data() + QP::kCipherBlockSize - QP::kContainerPrefixSize, deciphered - QP::kCipherBlockSize);
    out.resize(n);
    return n;
}

unsigned int PayloadCipher::EncryptBlocks(const unsigned char* data, unsigned int length, unsigned char* out) const {
    if (!Valid() || !BlockFormUsable(data, length, out)) return 0;
    CipherLock lock(m_mutexEncryption);
    ProcessBlocks(*m_encryption, data, out, length);
    return length;
}

unsigned int PayloadCipher::DecryptBlocks(const unsigned char* data, unsigned int length, unsigned char* out) const {
    if (!Valid() || !BlockFormUsable(data, length, out)) return 0;
    CipherLock lock(m_mutexDecryption);
    ProcessBlocks(*m_decryption, data, out, length);
    return length;
}
