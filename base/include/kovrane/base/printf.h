// The system's printf-style formatting engine, for 8-bit (UTF-8) and wide (UTF-16) formats, with
// the conventions of the Windows C run-time:
//   - conversions d i o u x X c C s S p e E f F g G a A and "%%"; flags "-+ #0"; width and
//     precision as numbers or "*";
//   - size prefixes hh h l ll L j z t w I I32 I64 ("l" is the host's long, "I", "z", "t", "j",
//     "ll" and "I64" are 64-bit, "I32" is 32-bit);
//   - text arguments by the width of the format: in an 8-bit format "%s"/"%hs" is 8-bit text and
//     "%S"/"%ls"/"%ws" wide text (written as UTF-8); in a wide format "%s"/"%ls"/"%ws" is wide
//     text and "%S"/"%hs" 8-bit text in the system code page; "%c"/"%C" likewise; a null text
//     prints "(null)";
//   - "%p" prints the pointer as 16 upper-case hexadecimal digits;
//   - arguments may be named by position ("%2$s %1$d", "%*3$d"); a format either names every
//     argument by position or none, and the positions used must run from 1 without gaps;
//   - at most 100 arguments.
// Numbers of 8-bit formats always use "." as the decimal point; wide formats use the decimal point
// of the calling thread's C locale.
//
// A format that breaks these rules, "%n" included, raises the invalid-parameter report
// (platform/crt.h) and gives -1. All functions are reentrant.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdarg>
#include <cstddef>
#include <string>

#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/base/types.h>

// Formats into `buffer`, writing at most `capacity` units and no terminator (a null buffer with
// capacity 0 only measures). Returns the length of the whole result, or -1.
int KvFormat(char* buffer, size_t capacity, const char* format, va_list args);
int KvFormat(WChar* buffer, size_t capacity, const WChar* format, va_list args);

// Replaces `out` by the formatted text up to its first zero character. Returns the number of units
// the engine wrote (which is more than out.size() when the result held a zero), or -1 with `out`
// empty. Needs no heap memory for scratch when the result fits in 510 bytes.
int KvFormatString(std::string& out, const char* format, va_list args);
int KvFormatString(std::u16string& out, const WChar* format, va_list args);

// Bounded formatting into a caller buffer of `size` units. The result is cut at its first zero
// character; when it fits with its terminator it is copied whole and its length returned; else the
// first size - 1 units and a terminator are written and -1 returned. With size 0 nothing is written
// and the result is 0 for an empty text, -1 otherwise. A rejected format writes empty text (when
// size > 0) and returns -1.
int KvVsnprintf(char* buffer, size_t size, const char* format, va_list args);
int KvVsnprintf(WChar* buffer, size_t size, const WChar* format, va_list args);
//
// Bounded formatting costs what the kept text costs: a width or precision far beyond `size` (such
// as "%*d" with 2^30) fills nothing past the buffer and allocates nothing for the part cut off.

// Scratch of the form below: on the stack up to 511 bytes, one heap block beyond.
using KvFormatScratch = ScopedStackBuffer<511>;
// As KvVsnprintf into a buffer of `size` units (0 counts as 1), where the buffer is `scratch`,
// made only as large as the kept text and its terminator need: the text is at
// scratch.As<char>() (or As<WChar>()), terminated. A size larger than any text can be costs
// nothing. Throws std::bad_alloc only when the kept text itself cannot be held.
int KvVsnprintf(KvFormatScratch& scratch, size_t size, const char* format, va_list args);
int KvVsnprintf(KvFormatScratch& scratch, size_t size, const WChar* format, va_list args);

KOVRANE_EXPORTS_END
