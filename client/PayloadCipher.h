// Blowfish in ECB mode with its key schedule made once: the payload
// container and the block form under one key. A session keeps one per
// session key, so a frame costs the cipher's work only.
#ifndef QUORVEX_PAYLOAD_CIPHER_H
#define QUORVEX_PAYLOAD_CIPHER_H

#include <memory>
#include <mutex>
#include <vector>

#include <cryptopp/blowfish.h>

class PayloadCipher {
public:
    // Keys are 1 to 56 bytes; any other (or null) key makes an unusable
    // cipher (Valid() false) whose operations return 0.
    PayloadCipher(const unsigned char* key, unsigned int length);
    PayloadCipher(const PayloadCipher&) = delete;
    PayloadCipher& operator=(const PayloadCipher&) = delete;

    bool Valid() const { return m_encryption != nullptr; }
    const std::vector<unsigned char>& Key() const { return m_key; }

    // The container [u32 n][n bytes][zero pad to a multiple of 8],
    // enciphered; out is replaced. Returns the ciphertext size, 0 when
    // unusable.
    unsigned int EncryptContainer(const unsigned char* data, unsigned int length,
                                  std::vector<unsigned char>& out) const;
    // Deciphers the whole blocks; out is replaced by the n payload bytes only
    // when n fits in them, else left as it was. Returns the size of out.
    unsigned int DecryptContainer(const unsigned char* data, unsigned int length,
                                  std::vector<unsigned char>& out) const;
    // Whole 8-byte blocks, no prefix, no padding; in place allowed. A length
    // that is not a multiple of 8 gives 0 and leaves out untouched.
    unsigned int EncryptBlocks(const unsigned char* data, unsigned int length, unsigned char* out) const;
    unsigned int DecryptBlocks(const unsigned char* data, unsigned int length, unsigned char* out) const;

private:
    std::vector<unsigned char> m_key;
    std::unique_ptr<CryptoPP::BlowfishEncryption> m_encryption;
    std::unique_ptr<CryptoPP::BlowfishDecryption> m_decryption;
    // Crypto++ does not promise that one cipher object may be used by
    // several threads at once: writers on several threads share this one.
    mutable std::mutex m_mutexEncryption;
    mutable std::mutex m_mutexDecryption;
};

#endif
