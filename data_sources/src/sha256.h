// SHA-256 of a byte string (OpenSSL's libcrypto), for names that must tell texts apart without
// holding them (the query of a cached object's URL). Out of memory throws std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

std::array<uint8_t, 32> Sha256(std::string_view bytes);
// The first `bytes` bytes of the digest as lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text, size_t bytes = 32);
