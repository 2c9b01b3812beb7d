#include "sha256.h"

#include <new>

#include <openssl/evp.h>

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  // A one-shot digest of a fixed algorithm fails only when its context cannot be allocated: as
  // out of memory, like the strings around it, never as a digest that names could share.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string Sha256Hex(std::string_view text, size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<uint8_t, 32> digest = Sha256(text);
  std::string hex;
  for (size_t i = 0; i < bytes && i < digest.size(); ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}
