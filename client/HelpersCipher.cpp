// The payload cipher: Blowfish in ECB mode, each 8-byte block on its own,
// with a fresh key schedule per call.
#include <cryptopp/blowfish.h>

#include <cstdint>
#include <cstring>

#include "Helpers.h"
#include "WireFormat.h"

namespace {

namespace QP = QuorvexProtocol;

const std::size_t kMinLibraryKeySize = CryptoPP::Blowfish::MIN_KEYLENGTH;

// Blowfish accepts keys of 1 to 56 bytes, but the library we build on refuses
// keys under 4. The key schedule reads the key cyclically, so a short key
// repeated a whole number of times to at least 4 bytes gives exactly the
// same cipher.
class CipherKey {
public:
    CipherKey(const unsigned char* key, unsigned int length) : m_data(key), m_size(length) {
        if (key == nullptr || length == 0 || length > QP::kMaxCipherKeySize) {
            m_size = 0;
            return;
        }
        if (length >= kMinLibraryKeySize) return;
        m_size = 0;
        while (m_size < kMinLibraryKeySize) {
            std::memcpy(m_repeated + m_size, key, length);
            m_size += length;
        }
        m_data = m_repeated;
    }

    bool Valid() const { return m_size != 0; }
    const unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    unsigned char m_repeated[2 * kMinLibraryKeySize];
};

// Whole blocks of `length` only; a trailing partial block is neither read
// nor written.
template <class Cipher>
void ProcessBlocks(const CipherKey& key, const unsigned char* in, unsigned char* out, std::size_t length) {
    Cipher cipher(key.Data(), key.Size());
    unsigned char block[QP::kCipherBlockSize];
    for (std::size_t offset = 0; offset + QP::kCipherBlockSize <= length; offset += QP::kCipherBlockSize) {
        cipher.ProcessBlock(in + offset, block);
        std::memcpy(out + offset, block, sizeof(block));
    }
}

bool BlockFormUsable(const CipherKey& key, const unsigned char* data, unsigned int length, const unsigned char* out) {
    if (!key.Valid() || length % QP::kCipherBlockSize != 0) return false;
    return length == 0 || (data != nullptr && out != nullptr);
}

}  // namespace

unsigned int Helpers::Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, std::vector<unsigned char>& out) {
    const CipherKey cipherKey(key, keyLength);
    if (!cipherKey.Valid() || (data == nullptr && length != 0)) return 0;
    const std::size_t size = QP::ContainerSize(length);
    if (size > UINT32_MAX) return 0;  // the size could not be reported

    std::vector<unsigned char> container(size, 0);
    QP::PutU32(container.data(), length);
    if (length != 0) std::memcpy(container.data() + QP::kContainerPrefixSize, data, length);
    ProcessBlocks<CryptoPP::BlowfishEncryption>(cipherKey, container.data(), container.data(), size);
    out.swap(container);
    return static_cast<unsigned int>(size);
}

// The length prefix is checked against the deciphered whole blocks, not the
// raw length, so a trailing partial block is never taken for plaintext.
unsigned int Helpers::Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, std::vector<unsigned char>& out) {
    const CipherKey cipherKey(key, keyLength);
    if (length < QP::kContainerPrefixSize || data == nullptr || !cipherKey.Valid()) return 0;
    const std::size_t deciphered = length / QP::kCipherBlockSize * QP::kCipherBlockSize;
    if (deciphered >= QP::kContainerPrefixSize) {
        std::vector<unsigned char> plain(deciphered);
        ProcessBlocks<CryptoPP::BlowfishDecryption>(cipherKey, data, plain.data(), deciphered);
        const std::uint32_t n = QP::GetU32(plain.data());
        if (n <= deciphered - QP::kContainerPrefixSize) {
            const auto first = plain.begin() + QP::kContainerPrefixSize;
            out.assign(first, first + n);
        }
    }
    return static_cast<unsigned int>(out.size());
}

unsigned int Helpers::Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, unsigned char* out) {
    const CipherKey cipherKey(key, keyLength);
    if (!BlockFormUsable(cipherKey, data, length, out)) return 0;
    if (length != 0) ProcessBlocks<CryptoPP::BlowfishEncryption>(cipherKey, data, out, length);
    return length;
}

unsigned int Helpers::Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, unsigned char* out) {
    const CipherKey cipherKey(key, keyLength);
    if (!BlockFormUsable(cipherKey, data, length, out)) return 0;
    if (length != 0) ProcessBlocks<CryptoPP::BlowfishDecryption>(cipherKey, data, out, length);
    return length;
}
