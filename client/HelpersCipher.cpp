// The payload cipher for a key given per call: each call keys a cipher of
// its own. Repeated work under one key keeps a PayloadCipher instead.
#include "Helpers.h"
#include "PayloadCipher.h"

unsigned int Helpers::Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, std::vector<unsigned char>& out) {
    return PayloadCipher(key, keyLength).EncryptContainer(data, length, out);
}

unsigned int Helpers::Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, std::vector<unsigned char>& out) {
    return PayloadCipher(key, keyLength).DecryptContainer(data, length, out);
}

unsigned int Helpers::Encrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, unsigned char* out) {
    return PayloadCipher(key, keyLength).EncryptBlocks(data, length, out);
}

unsigned int Helpers::Decrypt(const unsigned char* key, unsigned int keyLength, const unsigned char* data,
                              unsigned int length, unsigned char* out) {
    return PayloadCipher(key, keyLength).DecryptBlocks(data, length, out);
}
