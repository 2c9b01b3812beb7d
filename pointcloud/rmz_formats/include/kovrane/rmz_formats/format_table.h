// The table of scanner and point-cloud formats of RMZFormatsR02: for each format an id, a display
// name, an extension, three flags and typed parameters with default values, ranges and groups.
// Built when the library is loaded, read-only afterwards; the parameter objects the functions
// return belong to the table. The meanings of the parameter ids, groups and flags are the host's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/base/types.h>
#include <kovrane/rmz_formats/export.h>

namespace zt_formats {

enum FormatID : int32_t {
  FormatIDNone = 0,
  FormatIDRMZ = 1,
  FormatIDRSP = 2,
  FormatID3DD = 3,
  FormatIDRDB = 4,
  FormatIDRXP = 5,
  FormatIDBIN = 6,
  FormatIDLAS = 7,
  FormatIDFWS = 8,
  FormatIDFLS = 9,
  FormatIDCL3 = 10,
  FormatIDPTS = 11,
  FormatIDPTX = 12,
  FormatIDPTG = 13,
  FormatIDXYZ = 14,
  FormatIDUnused15 = 15,
  FormatIDE57 = 16,
  FormatIDZFS = 17,
  FormatIDLAZ = 18,
  FormatIDUnused19 = 19,
  FormatIDUnused20 = 20,
  FormatIDCount = 21,
};

// 1 to 25 (24 is never used).
using ParamID = int32_t;
// First group 1 to 5, second group 0 or 1.
using ParamGroup = int32_t;

enum ParamType : int32_t {
  ParamTypeInteger = 1,
  ParamTypeFloat = 2,
  ParamTypeDouble = 3,
  ParamTypeBool = 4,
};

// One typed parameter of a format. The interface's own operations answer 0 and false.
class RMZ_FORMATS_EXPORT FormatParameterI {
 public:
  FormatParameterI() = default;
  FormatParameterI(const FormatParameterI& other);
  FormatParameterI& operator=(const FormatParameterI& other);
  virtual ~FormatParameterI();

  virtual ParamType getType() const;
  virtual ParamID getID() const;
  virtual ParamGroup getGroup1() const;
  virtual ParamGroup getGroup2() const;
  // The value and its range when the parameter holds that type and its value lies in the range.
  virtual bool getValueInfo(bool& value, bool& minimum, bool& maximum) const;
  virtual bool getValueInfo(double& value, double& minimum, double& maximum) const;
  virtual bool getValueInfo(float& value, float& minimum, float& maximum) const;
  virtual bool getValueInfo(int32_t& value, int32_t& minimum, int32_t& maximum) const;
};

// The stored value type of FormatParameter<T>: `long` is the 32-bit integer of the table (its
// Windows width), answered through the int32 getValueInfo; `int` is a 32-bit integer that no
// getValueInfo answers for.
template <typename T>
struct RMZ_FORMATS_EXPORT FormatParameterValue {
  using type = T;
};
template <>
struct FormatParameterValue<long> {
  using type = int32_t;
};

template <typename T>
class RMZ_FORMATS_EXPORT FormatParameter : public FormatParameterI {
 public:
  using Value = typename FormatParameterValue<T>::type;

  FormatParameter(ParamID id, Value value, Value minimum, Value maximum, ParamGroup group1,
                  ParamGroup group2)
      : id_(id),
        group1_(group1),
        group2_(group2),
        value_(value),
        minimum_(minimum),
        maximum_(maximum) {}

  ParamType getType() const override;
  ParamID getID() const override { return id_; }
  ParamGroup getGroup1() const override { return group1_; }
  ParamGroup getGroup2() const override { return group2_; }
  bool getValueInfo(bool& value, bool& minimum, bool& maximum) const override;
  bool getValueInfo(double& value, double& minimum, double& maximum) const override;
  bool getValueInfo(float& value, float& minimum, float& maximum) const override;
  bool getValueInfo(int32_t& value, int32_t& minimum, int32_t& maximum) const override;

 private:
  int32_t id_;
  int32_t group1_;
  int32_t group2_;
  Value value_;
  Value minimum_;
  Value maximum_;
};

extern template class FormatParameter<long>;
extern template class FormatParameter<float>;
extern template class FormatParameter<double>;
extern template class FormatParameter<bool>;
extern template class FormatParameter<int>;

// One format of the table.
class RMZ_FORMATS_EXPORT FormatCapabilitiesI {
 public:
  virtual ~FormatCapabilitiesI() = default;
  virtual FormatID getFormatID() const = 0;
  // The parameter of that id; null outside 1 to 25 or when the format has none.
  virtual FormatParameterI* getParameter(ParamID id) const = 0;
  virtual const char* getName() const = 0;
  // Without a dot.
  virtual const char* getExtension() const = 0;
  virtual bool getFirstFlag() const = 0;
  virtual bool getSecondFlag() const = 0;
  virtual bool getExposable() const = 0;
  virtual int getNumParameters() const = 0;
  // The n-th present parameter in id order; null past the end.
  virtual FormatParameterI* getParameterAt(int n) const = 0;
};

class RMZ_FORMATS_EXPORT FormatCapabilities : public FormatCapabilitiesI {
 public:
  static constexpr int kParameterSlots = 27;

  FormatCapabilities() = default;
  FormatCapabilities(const FormatCapabilities&) = delete;
  FormatCapabilities& operator=(const FormatCapabilities&) = delete;
  ~FormatCapabilities() override;

  FormatID getFormatID() const override { return id_; }
  FormatParameterI* getParameter(ParamID id) const override;
  const char* getName() const override { return name_.c_str(); }
  const char* getExtension() const override { return extension_.c_str(); }
  bool getFirstFlag() const override { return firstFlag_; }
  bool getSecondFlag() const override { return secondFlag_; }
  bool getExposable() const override { return exposable_; }
  int getNumParameters() const override;
  FormatParameterI* getParameterAt(int n) const override;

  // Sets id, texts and flags, keeping the parameters.
  void set(FormatID id, const char* name, const char* extension, bool firstFlag, bool secondFlag,
           bool exposable);
  // Takes the parameter into the slot of its id (1 to 25), deleting the one it replaces; a
  // parameter of another id is deleted. False when refused.
  bool addParameter(FormatParameterI* parameter);

 private:
  FormatID id_ = FormatIDNone;
  std::string name_;
  std::string extension_;
  bool firstFlag_ = false;
  bool secondFlag_ = false;
  bool exposable_ = false;
  std::unique_ptr<FormatParameterI> parameters_[kParameterSlots];
};

// The table: one entry per FormatID.
class RMZ_FORMATS_EXPORT FormatCapabilitiesManagerI {
 public:
  virtual ~FormatCapabilitiesManagerI() = default;
  // Null unless the id is valid (1 to 19).
  virtual FormatCapabilitiesI* getFormat(FormatID id) const = 0;
  // Two constants of the table interface: 0 and 7.
  virtual int getFirstConstant() const = 0;
  virtual int getSecondConstant() const = 0;
  virtual bool isValidFormatID(FormatID id) const = 0;
};

class RMZ_FORMATS_EXPORT FormatCapabilitiesManager : public FormatCapabilitiesManagerI {
 public:
  // The table with its 18 registrations.
  FormatCapabilitiesManager();
  FormatCapabilitiesManager(const FormatCapabilitiesManager&) = delete;
  FormatCapabilitiesManager& operator=(const FormatCapabilitiesManager&) = delete;
  ~FormatCapabilitiesManager() override;

  FormatCapabilitiesI* getFormat(FormatID id) const override;
  int getFirstConstant() const override { return 0; }
  int getSecondConstant() const override { return 7; }
  bool isValidFormatID(FormatID id) const override { return id >= 1 && id <= 19; }

  // The table of the process.
  static FormatCapabilitiesManager& Instance();

 private:
  FormatCapabilities& entry(FormatID id) { return *formats_[static_cast<size_t>(id)]; }
  // Sets the entry's id, texts and flags and adds the eight common parameters.
  FormatCapabilities& registerFormat(FormatID id, const char* name, const char* extension,
                                     bool firstFlag, bool secondFlag, bool exposable);

  std::vector<std::unique_ptr<FormatCapabilities>> formats_;
};

// ---- The table's functions. An invalid id or index answers false, null or 0.

// Copies name (at most 1023 characters into `name`, 1024 bytes) and extension (at most 3 into
// `extension`, 4 bytes) and stores the flags where pointers are given. False outside 1 to 19.
RMZ_FORMATS_EXPORT bool GetFormatInfo(FormatID id, char* name, char* extension, bool* firstFlag,
                                      bool* secondFlag);
RMZ_FORMATS_EXPORT bool GetFormatExposable(FormatID id);
RMZ_FORMATS_EXPORT FormatParameterI* GetFormatParameter(FormatID id, ParamID parameter);
RMZ_FORMATS_EXPORT int GetNumSupportedFormatParameters(FormatID id);
RMZ_FORMATS_EXPORT FormatParameterI* GetSupportedFormatParameter(FormatID id, int n);
RMZ_FORMATS_EXPORT ParamID GetSupportedFormatParameterID(FormatID id, int n);

// About the registered file-type handlers (conversion.h).
RMZ_FORMATS_EXPORT int NumSupportedFormats();
RMZ_FORMATS_EXPORT int GetNumSupportedFormats();
// The n-th handler's extension (4 units) and description (1025 units), in the system code page
// or in UTF-16, cut to fit. False, with both set empty, outside the registry.
RMZ_FORMATS_EXPORT bool FormatInfo(int n, char* extension, char* description);
RMZ_FORMATS_EXPORT bool FormatInfo(int n, WChar* extension, WChar* description);
RMZ_FORMATS_EXPORT FormatID GetFormatID(int n);

}  // namespace zt_formats
