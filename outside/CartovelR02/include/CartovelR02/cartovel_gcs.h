// CartovelR02: the geo-coordinate layer of the writer library, over PROJ.
//
// A CartovelGCS is one coordinate reference system, initialised from well-known text (WKT1 or
// WKT2, as PROJ reads it). It is reference-counted (base/refcounted.h): CreateGCS hands out the
// first reference. One object is used by one thread at a time; separate objects may be used on
// separate threads (each has its own PROJ context).
#pragma once

#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

namespace GeoCoordinates {

class CartovelGCS : public RefCountedBase {
 public:
  // Forms of well-known text. Every form is read by recognising the text itself.
  enum WktFlavor : int {
    WktFlavorAutodetect = 9,
  };

  // A new coordinate system without definition, or null when none can be made.
  static RefCountedPtr<CartovelGCS> CreateGCS();

  // Defines the system by `wellKnownText` (UTF-8). SUCCESS when the text describes a coordinate
  // reference system; else ERROR, and the system is left without definition. *status (may be
  // null) receives the same; *message (may be null) PROJ's first complaint, or empty text.
  KovraneStatus InitFromWellKnownText(KovraneStatus* status, Utf8String* message, WktFlavor flavor,
                                      const char* wellKnownText);
  // True once a definition has been read.
  bool IsValid() const;
  // The EPSG code of the system: the code of the text's own EPSG identifier; without one, unless
  // `authorityOnly`, the code of the EPSG system that PROJ's database finds fully equivalent.
  // 0 when there is none or the system has no definition.
  int GetEPSGCode(bool authorityOnly) const;

 private:
  struct State;
  explicit CartovelGCS(State* state);
  ~CartovelGCS() override;

  State* m_state;
};

}  // namespace GeoCoordinates
