#include <gtest/gtest.h>

#include "CartovelR02/cartovel_gcs.h"

namespace {

using GeoCoordinates::CartovelGCS;

constexpr const char* kWgs84Wkt1 =
    R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,)"
    R"(AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,)"
    R"(AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],)"
    R"(AUTHORITY["EPSG","4326"]])";

constexpr const char* kWgs84Wkt1WithoutId =
    R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AXIS["Latitude",NORTH],)"
    R"(AXIS["Longitude",EAST]])";

constexpr const char* kUtmWkt2 =
    R"(PROJCRS["WGS 84 / UTM zone 33N",BASEGEOGCRS["WGS 84",DATUM["World Geodetic System 1984",)"
    R"(ELLIPSOID["WGS 84",6378137,298.257223563,LENGTHUNIT["metre",1]]],PRIMEM["Greenwich",0,)"
    R"(ANGLEUNIT["degree",0.0174532925199433]]],CONVERSION["UTM zone 33N",)"
    R"(METHOD["Transverse Mercator",ID["EPSG",9807]],)"
    R"(PARAMETER["Latitude of natural origin",0,ANGLEUNIT["degree",0.0174532925199433]],)"
    R"(PARAMETER["Longitude of natural origin",15,ANGLEUNIT["degree",0.0174532925199433]],)"
    R"(PARAMETER["Scale factor at natural origin",0.9996,SCALEUNIT["unity",1]],)"
    R"(PARAMETER["False easting",500000,LENGTHUNIT["metre",1]],)"
    R"(PARAMETER["False northing",0,LENGTHUNIT["metre",1]]],CS[Cartesian,2],)"
    R"(AXIS["easting",east,ORDER[1],LENGTHUNIT["metre",1]],)"
    R"(AXIS["northing",north,ORDER[2],LENGTHUNIT["metre",1]],ID["EPSG",32633]])";

struct Read {
  bool valid;
  int code;
  int authorityOnlyCode;
};

Read ReadWkt(const char* text) {
  RefCountedPtr<CartovelGCS> gcs = CartovelGCS::CreateGCS();
  EXPECT_TRUE(gcs);
  KovraneStatus status = KovraneStatus::SUCCESS;
  Utf8String message("untouched");
  const KovraneStatus result =
      gcs->InitFromWellKnownText(&status, &message, CartovelGCS::WktFlavorAutodetect, text);
  EXPECT_EQ(result, status);
  EXPECT_EQ(result == KovraneStatus::SUCCESS, gcs->IsValid());
  EXPECT_EQ(gcs->IsValid(), message.empty()) << message;
  return {gcs->IsValid(), gcs->GetEPSGCode(false), gcs->GetEPSGCode(true)};
}

TEST(CartovelGCS, EpsgCodesOfWellKnownTexts) {
  struct Case {
    const char* name;
    const char* text;
    Read expected;
  };
  const Case cases[] = {
      {"WKT1 with EPSG authority", kWgs84Wkt1, {true, 4326, 4326}},
      {"WKT2 with EPSG id", kUtmWkt2, {true, 32633, 32633}},
      {"WKT1 without id, found in the database", kWgs84Wkt1WithoutId, {true, 4326, 0}},
      {"garbage", "this is no coordinate system", {false, 0, 0}},
      {"truncated", "GEOGCS[\"WGS 84\",DATUM[", {false, 0, 0}},
      {"an ellipsoid is no coordinate system",
       R"(ELLIPSOID["WGS 84",6378137,298.257223563,LENGTHUNIT["metre",1]])",
       {false, 0, 0}},
      {"empty", "", {false, 0, 0}},
      {"null", nullptr, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    const Read got = ReadWkt(c.text);
    EXPECT_EQ(c.expected.valid, got.valid) << c.name;
    EXPECT_EQ(c.expected.code, got.code) << c.name;
    EXPECT_EQ(c.expected.authorityOnlyCode, got.authorityOnlyCode) << c.name;
  }
}

TEST(CartovelGCS, ANewDefinitionReplacesTheOldOne) {
  RefCountedPtr<CartovelGCS> gcs = CartovelGCS::CreateGCS();
  ASSERT_TRUE(gcs);
  EXPECT_FALSE(gcs->IsValid());
  EXPECT_EQ(0, gcs->GetEPSGCode(false));
  gcs->InitFromWellKnownText(nullptr, nullptr, CartovelGCS::WktFlavorAutodetect, kUtmWkt2);
  EXPECT_EQ(32633, gcs->GetEPSGCode(false));
  EXPECT_EQ(KovraneStatus::ERROR,
            gcs->InitFromWellKnownText(nullptr, nullptr, CartovelGCS::WktFlavorAutodetect, "junk"));
  EXPECT_FALSE(gcs->IsValid());
  EXPECT_EQ(0, gcs->GetEPSGCode(false));
}

}  // namespace
