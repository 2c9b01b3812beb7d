// UString: text that holds either 8-bit text (UTF-8, kind 1) or wide text (UTF-16, kind 2)
// behind one polymorphic holder, converting between the kinds on UString::assignConverted.
//
// A conversion that meets invalid input (bytes that are not UTF-8, an unpaired surrogate, a code
// point above U+10FFFF) throws std::range_error("bad conversion") and leaves the text unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace zt {

class UString_Types {};

class UString_Str_Base : public UString_Types {
 public:
  virtual ~UString_Str_Base() = default;
  // A new empty holder of the same kind.
  virtual UString_Str_Base* newEmpty() const = 0;
  // A new holder of the same kind with the same text.
  virtual UString_Str_Base* clone() const = 0;
  // Takes the source's text, converted to this holder's kind; a null source changes nothing.
  virtual void assign(const UString_Str_Base* source) = 0;
  // 1 for 8-bit text, 2 for wide text.
  virtual int getKind() const = 0;
  // Code units (bytes for 8-bit text).
  virtual size_t length() const = 0;
  // 0 when other is of another kind; else 1 when this sorts before other, 2 equal, 3 after.
  virtual int compare(const UString_Str_Base* other) const = 0;
  // A zero-terminated copy into `buffer` of `size` bytes; returns the bytes written, the zero
  // included (0 when nothing fits).
  virtual size_t copyTo(void* buffer, size_t size) const = 0;
  // Appends other's text when it is of the same kind and returns true; else returns false.
  virtual bool append(const UString_Str_Base* other) = 0;
  virtual bool isSameKind(const UString_Str_Base* other) const = 0;
};

// A holder over a standard string of character type C; the holder is that string.
template <typename C>
class UString_Str : public UString_Str_Base, public std::basic_string<C> {
 public:
  using Text = std::basic_string<C>;

  UString_Str() = default;
  explicit UString_Str(Text text) : Text(std::move(text)) {}

  const Text& text() const { return *this; }

  UString_Str_Base* newEmpty() const override;
  UString_Str_Base* clone() const override;
  void assign(const UString_Str_Base* source) override;
  int getKind() const override;
  size_t length() const override { return Text::size(); }
  int compare(const UString_Str_Base* other) const override;
  size_t copyTo(void* buffer, size_t size) const override;
  bool append(const UString_Str_Base* other) override;
  bool isSameKind(const UString_Str_Base* other) const override {
    return dynamic_cast<const UString_Str<C>*>(other) != nullptr;
  }
};

class UString_Str_String : public UString_Str<char> {
 public:
  using UString_Str<char>::UString_Str;
};

class UString_Str_WString : public UString_Str<char16_t> {
 public:
  using UString_Str<char16_t>::UString_Str;
};

class UString {
 public:
  UString() = default;
  // 8-bit text up to its first zero byte (null counts as empty).
  explicit UString(const char* text);
  // Wide text up to its first zero unit (null counts as empty).
  explicit UString(const char16_t* text);
  UString(const UString& other);
  ~UString();

  // Drops this holder and takes a copy of other's, of other's kind (none when other has none).
  UString& operator=(const UString& other);
  // Keeps this kind and takes source's text converted; nothing happens without a holder.
  void assignConverted(const UString& source);
  // The holder, null when there is none. Ask it for the standard string of the expected kind:
  // dynamic_cast<const std::string*> or <const std::u16string*>.
  const UString_Str_Base* getStr() const { return holder_; }

 private:
  UString_Str_Base* holder_ = nullptr;
};

}  // namespace zt
