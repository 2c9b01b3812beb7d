/*
 * Keeps a table that gives each known file format its name, extension, flags and a set of typed
 * parameters with default and range. The table is one static object filled by its own constructor:
 * each registration writes the format's fields, puts in the common parameters, and hands the entry
 * back so that format-own parameters can be added or can replace common ones. Parameters sit in
 * slots indexed by their id, and the table owns them, so callers get borrowed pointers. The free
 * functions at the end look a format up by id and turn a failed lookup into false, null or 0.
 */
#include <kovrane/rmz_formats/format_table.h>

#include <type_traits>

#include <kovrane/base/string_utilities.h>

namespace zt_formats {

// ---- FormatParameterI

FormatParameterI::FormatParameterI(const FormatParameterI&) {}
// Assigning through the base copies nothing: the target keeps its own type, value and range.
FormatParameterI& FormatParameterI::operator=(const FormatParameterI&) { return *this; }
FormatParameterI::~FormatParameterI() = default;
ParamType FormatParameterI::getType() const { return static_cast<ParamType>(0); }
// Id 0 lies outside the 1 to 25 that addParameter takes, so an object that keeps this answer
// cannot enter a format.
ParamID FormatParameterI::getID() const { return 0; }
ParamGroup FormatParameterI::getGroup1() const { return 0; }
ParamGroup FormatParameterI::getGroup2() const { return 0; }
// The base versions refuse every query and leave the three outputs as they were.
bool FormatParameterI::getValueInfo(bool&, bool&, bool&) const { return false; }
bool FormatParameterI::getValueInfo(double&, double&, double&) const { return false; }
bool FormatParameterI::getValueInfo(float&, float&, float&) const { return false; }
bool FormatParameterI::getValueInfo(int32_t&, int32_t&, int32_t&) const { return false; }

// ---- FormatParameter<T>

namespace {

// The value and range when `T` is the type the query asks for (`Wanted`) and the value lies in
// the range.
template <typename T, typename Wanted, typename Value>
bool ValueInfo(const Value& value, const Value& minimum, const Value& maximum, Wanted& outValue,
               Wanted& outMinimum, Wanted& outMaximum) {
  // The choice is made at compile time, without conversion: a float parameter refuses a query for
  // double. T = int is shut out explicitly, so the parameters made by OwnInt give their type but
  // answer false to all four queries.
  if constexpr (std::is_same_v<typename FormatParameterValue<T>::type, Wanted> &&
                !std::is_same_v<T, int>) {
    // Checked before the first write, so a refusal leaves the outputs unchanged. Both bounds are
    // inclusive: a value of -1 with a minimum of -1 passes.
    if (minimum > maximum || value < minimum || value > maximum) return false;
    outValue = value;
    outMinimum = minimum;
    outMaximum = maximum;
    return true;
  } else {
    return false;
  }
}

}  // namespace

template <typename T>
ParamType FormatParameter<T>::getType() const {
  // Both long and int end in the last branch. An integer type therefore does not promise that the
  // int32_t query succeeds, and the caller has to look at its result.
  if constexpr (std::is_same_v<T, float>) {
    return ParamTypeFloat;
  } else if constexpr (std::is_same_v<T, double>) {
    return ParamTypeDouble;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParamTypeBool;
  } else {
    return ParamTypeInteger;
  }
}

template <typename T>
bool FormatParameter<T>::getValueInfo(bool& value, bool& minimum, bool& maximum) const {
  // Only T is named; Wanted is deduced from the output arguments, so each of the four overloads
  // asks for its own type through the same helper.
  return ValueInfo<T>(value_, minimum_, maximum_, value, minimum, maximum);
}
template <typename T>
bool FormatParameter<T>::getValueInfo(double& value, double& minimum, double& maximum) const {
  return ValueInfo<T>(value_, minimum_, maximum_, value, minimum, maximum);
}
template <typename T>
bool FormatParameter<T>::getValueInfo(float& value, float& minimum, float& maximum) const {
  return ValueInfo<T>(value_, minimum_, maximum_, value, minimum, maximum);
}
template <typename T>
bool FormatParameter<T>::getValueInfo(int32_t& value, int32_t& minimum, int32_t& maximum) const {
  return ValueInfo<T>(value_, minimum_, maximum_, value, minimum, maximum);
}

// The member bodies are in this source file, so other files can link only against the types
// instantiated here. A new T needs its own line.
template class FormatParameter<long>;
template class FormatParameter<float>;
template class FormatParameter<double>;
template class FormatParameter<bool>;
template class FormatParameter<int>;

// ---- FormatCapabilities

FormatCapabilities::~FormatCapabilities() = default;

// The id is the slot index itself. Null means an id out of range or a parameter this format lacks;
// a non-null result stays owned by the format.
FormatParameterI* FormatCapabilities::getParameter(ParamID id) const {
  if (id < 1 || id > 25) return nullptr;
  return parameters_[id].get();
}

// Counts filled slots, so a parameter that replaced another of the same id counts once. LAS has 8
// common ones and adds 8, 25 and 23, while its own 4 takes a filled slot: 11.
int FormatCapabilities::getNumParameters() const {
  int count = 0;
  for (const auto& parameter : parameters_) count += parameter != nullptr ? 1 : 0;
  return count;
}

// Walks in ascending id order, whatever the order of adding. With only the common ids 1 to 7 and
// 11, n = 7 gives id 11.
FormatParameterI* FormatCapabilities::getParameterAt(int n) const {
  if (n < 0) return nullptr;
  for (const auto& parameter : parameters_) {
    // The null test comes first so that n counts down on filled slots only.
    if (parameter != nullptr && n-- == 0) return parameter.get();
  }
  return nullptr;
}

// Touches the descriptive fields only; parameters already in the slots stay.
void FormatCapabilities::set(FormatID id, const char* name, const char* extension, bool firstFlag,
                             bool secondFlag, bool exposable) {
  id_ = id;
  name_ = name;
  extension_ = extension;
  firstFlag_ = firstFlag;
  secondFlag_ = secondFlag;
  exposable_ = exposable;
}

bool FormatCapabilities::addParameter(FormatParameterI* parameter) {
  // Ownership is taken before any check, so a parameter that is refused is deleted here and the
  // caller must not use the pointer again.
  std::unique_ptr<FormatParameterI> owned(parameter);
  if (owned == nullptr) return false;
  const ParamID id = owned->getID();
  if (id < 1 || id > 25) return false;
  // A parameter already in the slot is destroyed, which makes earlier pointers to it invalid. This
  // replacement is what lets a format override a common parameter.
  parameters_[id] = std::move(owned);
  return true;
}

// ---- The table

namespace {

using Long = FormatParameter<long>;
using Float = FormatParameter<float>;
using Double = FormatParameter<double>;
using Bool = FormatParameter<bool>;
using Int = FormatParameter<int>;

// A bool parameter of the given first group (false to true, second group 0).
FormatParameterI* BoolParameter(ParamID id, bool value, ParamGroup group1) {
  return new Bool(id, value, false, true, group1, 0);
}

// Format-own bool parameters: 10 is of group 4, the others of group 3.
FormatParameterI* OwnBool(ParamID id, bool value) {
  return BoolParameter(id, value, id == 10 ? 4 : 3);
}
FormatParameterI* OwnInt(ParamID id, int minimum, int maximum) {
  // The value starts at 0 whatever the range, so the range given must include 0.
  return new Int(id, 0, minimum, maximum, 5, 0);
}
// The own float parameters 14, 15, 17 and 18 have second group 1, the others 0.
FormatParameterI* OwnFloat(ParamID id, float value, float minimum, float maximum) {
  const bool secondGroup = id == 14 || id == 15 || id == 17 || id == 18;
  return new Float(id, value, minimum, maximum, 5, secondGroup ? 1 : 0);
}
// The coarser compression tolerance some formats use instead of the common one.
FormatParameterI* Tolerance001() { return new Float(4, 0.01f, 0.00001f, 1.0f, 4, 0); }

// Built during static initialization. Static initializers in other files must not query it,
// because the order between files is not fixed.
FormatCapabilitiesManager g_table;

}  // namespace

FormatCapabilitiesManager::FormatCapabilitiesManager() {
  // The entries are made in id order before any registration, because getFormat uses the id as the
  // index into formats_.
  for (int i = 0; i < FormatIDCount; ++i)
    formats_.push_back(std::make_unique<FormatCapabilities>());

  auto& rmz = registerFormat(FormatIDRMZ, "Vextrel RMZ", "rmz", false, true, true);
  rmz.addParameter(OwnBool(8, true));
  rmz.addParameter(OwnBool(9, true));
  auto& e57 = registerFormat(FormatIDE57, "ASTM E57", "e57", false, true, true);
  e57.addParameter(OwnBool(8, true));
  e57.addParameter(OwnBool(9, true));
  e57.addParameter(OwnBool(10, false));
  auto& zfs = registerFormat(FormatIDZFS, "Z+F ZFS", "zfs", false, true, true);
  zfs.addParameter(OwnBool(8, true));
  zfs.addParameter(OwnBool(10, false));
  // The only format registered with the first flag set.
  auto& rsp = registerFormat(FormatIDRSP, "Riegl RSP", "rsp", true, true, true);
  rsp.addParameter(OwnBool(8, true));
  rsp.addParameter(OwnInt(20, 0, 2));
  rsp.addParameter(OwnInt(21, 0, 2));
  rsp.addParameter(OwnFloat(22, 500.0f, 1.0f, 1000.0f));
  // The only format registered as not exposable: GetFormatInfo still describes it, but
  // GetFormatExposable answers false.
  auto& rdb = registerFormat(FormatIDRDB, "Riegl RDB", "rdb", false, false, false);
  rdb.addParameter(OwnBool(8, true));
  registerFormat(FormatIDRXP, "Riegl RXP", "rxp", false, true, true);
  auto& d3d = registerFormat(FormatID3DD, "Riegl 3DD", "3dd", false, true, true);
  d3d.addParameter(OwnBool(8, true));
  d3d.addParameter(OwnBool(10, false));
  auto& bin = registerFormat(FormatIDBIN, "Terrascan BIN", "bin", false, true, true);
  // Has to follow registerFormat, which has just stored the common parameter 4 with 0.001; this
  // one takes its slot with 0.01. In the reverse order the common value would win.
  bin.addParameter(Tolerance001());
  bin.addParameter(OwnBool(8, true));
  // Both formats get the same parameters and differ only in id, name and extension.
  for (FormatID id : {FormatIDLAS, FormatIDLAZ}) {
    auto& las = registerFormat(id, id == FormatIDLAS ? "LAS" : "LAZ",
                               id == FormatIDLAS ? "las" : "laz", false, true, true);
    las.addParameter(OwnBool(8, true));
    las.addParameter(OwnBool(25, false));
    las.addParameter(Tolerance001());
    las.addParameter(OwnBool(23, true));
  }
  struct Scanner {
    FormatID id;
    const char* name;
    const char* extension;
    // Otherwise the starting value of parameter 9: 0 is false, anything above it true.
    int flag9;  // -1: none
    // Tells whether parameter 10 is added at all; its value then starts as false.
    bool flag10;
  };
  const Scanner scanners[] = {
      {FormatIDFWS, "Faro FWS", "fws", -1, true},    {FormatIDFLS, "Faro FLS", "fls", -1, true},
      {FormatIDCL3, "Topcon CL3", "cl3", -1, false}, {FormatIDPTS, "Leica PTS", "pts", 0, false},
      {FormatIDPTX, "Leica PTX", "ptx", -1, true},   {FormatIDPTG, "Leica PTG", "ptg", -1, false},
  };
  for (const Scanner& s : scanners) {
    auto& format = registerFormat(s.id, s.name, s.extension, false, true, true);
    format.addParameter(OwnBool(8, true));
    // Of the rows above only PTS passes this test; its 0 adds parameter 9 with the value false.
    if (s.flag9 >= 0) format.addParameter(OwnBool(9, s.flag9 != 0));
    if (s.flag10) format.addParameter(OwnBool(10, false));
  }
  // For an id registered more than once the last registration wins, so a change to the RMZ values
  // has to be made here too.
  auto& rmzAgain = registerFormat(FormatIDRMZ, "Vextrel RMZ", "rmz", false, true, true);
  rmzAgain.addParameter(OwnBool(8, true));
  rmzAgain.addParameter(OwnBool(9, true));
  auto& text = registerFormat(FormatIDXYZ, "Generic text", "xyz", false, true, true);
  text.addParameter(OwnBool(8, true));
  text.addParameter(OwnBool(23, true));
  text.addParameter(OwnInt(12, 0, 100));
  text.addParameter(OwnInt(13, 0, 100));
  // Parameters 14 and 15 share the range 0 to 255 and start at its opposite ends, as do 17 and 18.
  text.addParameter(OwnFloat(14, 0.0f, 0.0f, 255.0f));
  text.addParameter(OwnFloat(15, 255.0f, 0.0f, 255.0f));
  text.addParameter(OwnInt(16, 0, 100));
  text.addParameter(OwnFloat(17, 0.0f, 0.0f, 255.0f));
  text.addParameter(OwnFloat(18, 255.0f, 0.0f, 255.0f));
  text.addParameter(OwnInt(19, 0, 100));
  text.addParameter(OwnInt(16, 0, 100));
}

FormatCapabilitiesManager::~FormatCapabilitiesManager() = default;

// Stores the fields and the 8 common parameters, then returns the entry. Own parameters must be
// added after this call, since it would overwrite those of the same id.
FormatCapabilities& FormatCapabilitiesManager::registerFormat(FormatID id, const char* name,
                                                              const char* extension, bool firstFlag,
                                                              bool secondFlag, bool exposable) {
  FormatCapabilities& format = entry(id);
  format.set(id, name, extension, firstFlag, secondFlag, exposable);
  format.addParameter(BoolParameter(7, true, 3));
  // The value starts at its minimum, -1. The maximum of 1000000000 also fits a 32-bit long.
  format.addParameter(new Long(1, -1, -1, 1000000000, 1, 0));
  // The minimum is the float nearest to 0.001 widened to double, about 0.00100000005, so a double
  // 0.001 compares as below it.
  format.addParameter(new Double(3, 1.0, static_cast<double>(0.001f), 1000.0, 2, 0));
  format.addParameter(BoolParameter(11, false, 4));
  format.addParameter(new Float(4, 0.001f, 0.00001f, 1.0f, 4, 0));
  format.addParameter(BoolParameter(5, false, 2));
  format.addParameter(new Float(6, 0.000001f, -1.0f, 100000.0f, 2, 0));
  format.addParameter(BoolParameter(2, true, 1));
  return format;
}

FormatCapabilitiesI* FormatCapabilitiesManager::getFormat(FormatID id) const {
  // The id is checked before it serves as an index; an invalid one gives null.
  return isValidFormatID(id) ? formats_[static_cast<size_t>(id)].get() : nullptr;
}

FormatCapabilitiesManager& FormatCapabilitiesManager::Instance() { return g_table; }

// ---- The table's functions

bool GetFormatInfo(FormatID id, char* name, char* extension, bool* firstFlag, bool* secondFlag) {
  // An unknown id returns false with all outputs untouched. Each output may be null when the
  // caller does not want it.
  const FormatCapabilitiesI* format = g_table.getFormat(id);
  if (format == nullptr) return false;
  // The capacity is fixed here, not passed in: the caller's name buffer must have room for 1024
  // characters.
  if (name != nullptr)
    KvStringUtilities::Strncpy(name, 1024, format->getName(), KvStringUtilities::kWholeText);
  if (extension != nullptr) {
    // Room for three characters and the terminator.
    KvStringUtilities::Strncpy(extension, 4, format->getExtension(), KvStringUtilities::kWholeText);
  }
  if (firstFlag != nullptr) *firstFlag = format->getFirstFlag();
  if (secondFlag != nullptr) *secondFlag = format->getSecondFlag();
  return true;
}

bool GetFormatExposable(FormatID id) {
  const FormatCapabilitiesI* format = g_table.getFormat(id);
  // False stands for an unknown id as well as for a format that is not exposable.
  return format != nullptr && format->getExposable();
}

FormatParameterI* GetFormatParameter(FormatID id, ParamID parameter) {
  const FormatCapabilitiesI* format = g_table.getFormat(id);
  return format != nullptr ? format->getParameter(parameter) : nullptr;
}

int GetNumSupportedFormatParameters(FormatID id) {
  const FormatCapabilitiesI* format = g_table.getFormat(id);
  return format != nullptr ? format->getNumParameters() : 0;
}

// Valid n run from 0 to GetNumSupportedFormatParameters(id) - 1; others give null.
FormatParameterI* GetSupportedFormatParameter(FormatID id, int n) {
  const FormatCapabilitiesI* format = g_table.getFormat(id);
  return format != nullptr ? format->getParameterAt(n) : nullptr;
}

ParamID GetSupportedFormatParameterID(FormatID id, int n) {
  const FormatParameterI* parameter = GetSupportedFormatParameter(id, n);
  // 0 can stand for "none" because addParameter accepts ids from 1 up.
  return parameter != nullptr ? parameter->getID() : 0;
}

}  // namespace zt_formats
