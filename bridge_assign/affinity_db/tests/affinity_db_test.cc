// Finds, inserts and queries of the affinity database over a real file.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "affinity_db_fixture.h"
#include "bridge_assign/affinity_db/affinity_json.h"

using namespace KvSQLite;

namespace {

// Makes a document name from literal text. Such names are just keys in the database: no file of
// that name is created, unlike Path, which points into the test folder.
KvFileName Doc(const char16_t* path) {
  KvFileName name;
  name.SetName(path);
  return name;
}

// Gives each test a newly created a.db in its own temporary folder. Calls go through m_db, while
// the stored rows are checked with raw SQL on a second connection.
class AffinityOperationsTest : public AffinityDbTest {
 protected:
  void SetUp() override {
    AffinityDbTest::SetUp();
    m_db = TesmoBridgeAffinityDb::Create(Path("a.db"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use m_db without
    // checking it.
    ASSERT_TRUE(m_db);
  }
  void TearDown() override {
    // The base class removes the folder, so the reference to the open database is dropped first.
    m_db = nullptr;
    AffinityDbTest::TearDown();
  }
  // Saves, so that a separate connection sees every row.
  std::vector<std::string> Saved(const std::string& sql) {
    // A second connection sees committed rows only. Files, bridges and models are saved by their
    // own insertion, so some tests read them with Sql directly; affinities, attachments and root
    // models are read through this helper.
    EXPECT_EQ(m_db->GetDb().SaveChanges(), KV_SQLITE_OK);
    return Sql("a.db", sql);
  }

  RefCountedPtr<TesmoBridgeAffinityDb> m_db;
};

// File names match without regard to the case of ASCII letters, and the first spelling stored is
// the one given back.
TEST_F(AffinityOperationsTest, FilesIgnoreAsciiCase) {
  const int64_t a = m_db->FindOrInsertFile(Doc(u"C:\\Proj\\Haus.plx"), true);
  ASSERT_NE(a, 0);
  EXPECT_EQ(m_db->FindOrInsertFile(Doc(u"c:\\PROJ\\haus.PLX"), false), a);
  TesmoBridgeAffinityDb::FileData data;
  EXPECT_EQ(m_db->FindFile(&data, Doc(u"C:\\proj\\HAUS.plx")), a);
  EXPECT_TRUE(data.fromNonSpatial);  // the existing row keeps its flag
  EXPECT_EQ(m_db->GetFilename(a), Doc(u"C:\\Proj\\Haus.plx"));

  const int64_t b = m_db->InsertFile(Doc(u"C:\\Proj\\Straße.plx"), false);
  // Ids rise by one per stored row, so the earlier FindOrInsertFile that found its row used up no
  // id.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(m_db->FindFile(&data, Doc(u"C:\\Proj\\Straße.plx")), b);
  EXPECT_FALSE(data.fromNonSpatial);
  // Other letters are not folded: "ß" does not match "SS", so this is a different file.
  EXPECT_EQ(m_db->FindFile(Doc(u"C:\\Proj\\STRASSE.plx")), 0);
  EXPECT_EQ(Sql("a.db", "select Filename, FromNonSpatial from File order by id"),
            (std::vector<std::string>{"C:\\Proj\\Haus.plx|1", "C:\\Proj\\Straße.plx|0"}));
  EXPECT_TRUE(Logged(NativeLogging::ERROR).empty());

  // A plain insertion does not look for an existing row first. The duplicate is refused, the
  // result is 0, which is no valid id, and the failure is logged; FindOrInsertFile above returned
  // the existing id quietly.
  EXPECT_EQ(m_db->InsertFile(Doc(u"C:\\PROJ\\HAUS.PLX"), false), 0);
  EXPECT_EQ(Logged(NativeLogging::ERROR), std::vector<std::string>{"InsertFile failed with 813"});
  EXPECT_EQ(m_db->FindFile(Doc(u"C:\\other.plx")), 0);
  EXPECT_TRUE(m_db->GetFilename(99).empty());
}

// Bridge names follow the same rules as file names: "ABC", "abc" and "Abc" are one row that keeps
// the spelling "ABC". An unknown name gives 0 and an unknown id gives empty text.
TEST_F(AffinityOperationsTest, BridgesIgnoreAsciiCase) {
  const int64_t id = m_db->FindOrInsertBridge("ABC");
  ASSERT_NE(id, 0);
  EXPECT_EQ(m_db->FindBridge("abc"), id);
  EXPECT_EQ(m_db->FindOrInsertBridge("Abc"), id);
  EXPECT_EQ(m_db->GetBridgename(id), "ABC");
  EXPECT_EQ(m_db->FindBridge("abd"), 0);
  EXPECT_EQ(m_db->GetBridgename(id + 1), "");
  EXPECT_EQ(m_db->InsertBridge("aBc"), 0);
  EXPECT_EQ(Logged(NativeLogging::ERROR), std::vector<std::string>{"InsertBridge failed with 813"});
}

// A model is identified by its file, its source identifier and the text of its transform.
// Description and JSON are just data on the row and play no part in finding it.
TEST_F(AffinityOperationsTest, ModelsAreFoundByTheTextOfTheirTransform) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const Transform moved = Transform::From(1.5, -2, 1e20);
  Json::Value json;
  json["b"] = 2;
  json["a"] = "x";
  const int64_t m1 = m_db->InsertModel(file, "m", moved, "first", &json);
  ASSERT_NE(m1, 0);
  // The transform is stored as three rows of four numbers with the translation last in each. JSON
  // members are written in key order, so "a" comes before "b" although it was set later; equal
  // objects therefore give equal text.
  EXPECT_EQ(Sql("a.db", "select Transform, JsonData from Model"),
            std::vector<std::string>{"[[1.0,0.0,0.0,1.5],[0.0,1.0,0.0,-2.0],[0.0,0.0,1.0,1e+20]]|"
                                     "{\"a\":\"x\",\"b\":2}"});

  TesmoBridgeAffinityDb::ModelData data;
  EXPECT_EQ(m_db->FindModel(&data, file, "m", &moved), m1);
  EXPECT_EQ(data.file, file);
  EXPECT_EQ(data.sourceIdentifier, "m");
  EXPECT_EQ(data.description, "first");
  EXPECT_EQ(data.jsonData, "{\"a\":\"x\",\"b\":2}");
  EXPECT_TRUE(data.transform.IsEqual(moved));

  // Without a transform, and an existing row keeping its description and JSON.
  EXPECT_EQ(m_db->FindOrInsertModel(file, "m", moved, "changed", nullptr), m1);
  Utf8String description = "unset", text = "unset";
  EXPECT_EQ(m_db->FindModel(&description, &text, file, "m"), m1);
  EXPECT_EQ(description, "first");
  EXPECT_EQ(text, "{\"a\":\"x\",\"b\":2}");
  description = "unset";
  // A failed find leaves the output arguments untouched, so a caller must test the returned id
  // before reading them.
  EXPECT_EQ(m_db->FindModel(&description, nullptr, file, "other"), 0);
  EXPECT_EQ(description, "unset");

  // Only the identical text matches: the smallest change of one element is another model.
  Transform nudged = moved;
  // The next double after 1.5 is 1.5 + 2^-52, about 1.5000000000000002. The stored text must carry
  // enough digits to keep the two apart, or this find would return m1.
  nudged.form3d[0][3] = std::nextafter(1.5, 2.0);
  EXPECT_EQ(m_db->FindModel(nullptr, file, "m", &nudged), 0);
  const int64_t m2 = m_db->FindOrInsertModel(file, "m", nudged, "second", nullptr);
  EXPECT_EQ(m2, m1 + 1);
  EXPECT_EQ(m_db->FindModel(nullptr, file, "m", &nudged), m2);

  // This overload takes the id and fills the data, so it reports a status instead of an id. A row
  // inserted with null JSON reads back as empty text.
  EXPECT_EQ(m_db->FindModel(data, m2), KovraneStatus::SUCCESS);
  EXPECT_EQ(data.description, "second");
  EXPECT_EQ(data.jsonData, "");
  EXPECT_TRUE(data.transform.IsEqual(nudged));
  EXPECT_EQ(m_db->FindModel(data, 999), KovraneStatus::ERROR);

  EXPECT_EQ(m_db->GetFileThatContainsModel(m2), file);
  EXPECT_EQ(m_db->GetNameOfFileThatContainsModel(m2), Doc(u"C:\\p\\a.plx"));
  EXPECT_EQ(m_db->GetFileThatContainsModel(999), 0);
  EXPECT_TRUE(m_db->GetNameOfFileThatContainsModel(999).empty());

  // A second insertion of the same model fails without a message.
  EXPECT_EQ(m_db->InsertModel(file, "m", moved, "again", nullptr), 0);
  // The count covers all severities and the whole test, so none of the failed finds above logged
  // anything either. InsertModel thus differs from InsertFile and InsertBridge, which log a
  // refused duplicate.
  EXPECT_EQ(LoggedCount(), 0u);
}

// JSON has no NaN, so that element is written as null. Finding still works because the search
// turns its own NaN into the same text; comparing the numbers would fail, as NaN never equals
// itself.
TEST_F(AffinityOperationsTest, NanInATransformIsStoredAsNull) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  Transform odd;
  odd.form3d[1][3] = std::numeric_limits<double>::quiet_NaN();
  const int64_t model = m_db->InsertModel(file, "m", odd, "", nullptr);
  EXPECT_EQ(
      Sql("a.db", "select Transform, JsonData from Model"),
      std::vector<std::string>{"[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,null],[0.0,0.0,1.0,0.0]]|<null>"});
  EXPECT_EQ(m_db->FindModel(nullptr, file, "m", &odd), model);
  TesmoBridgeAffinityDb::ModelData data;
  ASSERT_EQ(m_db->FindModel(data, model), KovraneStatus::SUCCESS);
  // The odd element is the only one that differs from the identity, so reading it as 0 gives back
  // the identity.
  EXPECT_TRUE(data.transform.IsEqual(Transform()));  // null reads as 0
}

// The root is recorded apart from the models. Without a record the lookup falls back to the file's
// first model, and a file without models gives 0.
TEST_F(AffinityOperationsTest, RootModels) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  EXPECT_EQ(m_db->GetRootModelForFile(file), 0);
  const int64_t m1 = m_db->InsertModel(file, "1", Transform(), "", nullptr);
  const int64_t m2 = m_db->InsertModel(file, "2", Transform(), "", nullptr);
  EXPECT_EQ(m_db->GetRootModelForFile(file), m1);  // no root yet: the first model

  EXPECT_EQ(m_db->SetRootModelForFile(file, m2), KV_SQLITE_DONE);
  // Setting the same root again counts as done, but a different model is refused by the unique
  // constraint and the first choice stays. A root can therefore not be replaced through this call.
  EXPECT_EQ(m_db->SetRootModelForFile(file, m2), KV_SQLITE_DONE);
  EXPECT_EQ(m_db->SetRootModelForFile(file, m1), KV_SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(m_db->GetRootModelForFile(file), m2);
  EXPECT_EQ(Saved("select File, Model from RootModel"),
            std::vector<std::string>{std::to_string(file) + "|" + std::to_string(m2)});
}

// FindOrInsertAttachment succeeds whenever the pair is recorded, even if the name or JSON passed
// in differs. The difference is logged and the first record stays, so a caller can't tell from the
// status that its values were dropped.
TEST_F(AffinityOperationsTest, AttachmentsKeepWhatWasRecordedFirst) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t parent = m_db->InsertModel(file, "p", Transform(), "", nullptr);
  const int64_t child = m_db->InsertModel(file, "c", Transform(), "", nullptr);
  Json::Value json;
  json["k"] = 1;

  Utf8String name = "unset", text = "unset";
  EXPECT_EQ(m_db->FindAttachment(&name, &text, parent, child), KovraneStatus::ERROR);
  EXPECT_EQ(name, "unset");
  EXPECT_EQ(m_db->FindOrInsertAttachment(parent, child, "ref", &json), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindOrInsertAttachment(parent, child, "ref", &json), KovraneStatus::SUCCESS);
  EXPECT_EQ(LoggedCount(), 0u);

  // A differing name is logged as information, whereas differing JSON, tried next with the
  // recorded name, is logged as an error.
  EXPECT_EQ(m_db->FindOrInsertAttachment(parent, child, "renamed", &json), KovraneStatus::SUCCESS);
  EXPECT_EQ(
      Logged(NativeLogging::INFO),
      std::vector<std::string>{"Already recorded attachment (" + std::to_string(parent) + "," +
                               std::to_string(child) +
                               ") with name=[ref]. Ignoring attempt to update name to [renamed]."});
  ClearLog();
  Json::Value other;
  other["k"] = 2;
  EXPECT_EQ(m_db->FindOrInsertAttachment(parent, child, "ref", &other), KovraneStatus::SUCCESS);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            std::vector<std::string>{"Already recorded with JsonData={\n\t\"k\" : 1\n}\n. Rejected "
                                     "attempt to update to {\n\t\"k\" : 2\n}\n."});
  ClearLog();
  EXPECT_EQ(m_db->FindAttachment(&name, &text, parent, child), KovraneStatus::SUCCESS);
  EXPECT_EQ(name, "ref");
  EXPECT_EQ(text, "{\"k\":1}");

  // NULL JSON reads as empty text; a second insertion fails at its step.
  EXPECT_EQ(m_db->InsertAttachment(child, parent, "back", nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindAttachment(nullptr, &text, child, parent), KovraneStatus::SUCCESS);
  EXPECT_EQ(text, "");
  EXPECT_EQ(m_db->InsertAttachment(child, parent, "back", nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            std::vector<std::string>{"InsertAttachment Insert Step failed with 813"});

  ClearLog();
  // An id of 0 is what a failed find or insertion returns. It is refused here as an invalid
  // argument, so such a result passed on unchecked creates no row.
  EXPECT_EQ(m_db->FindOrInsertAttachment(0, child, "x", nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(m_db->FindOrInsertAttachment(parent, 0, "x", nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            (std::vector<std::string>{"TesmoBridgeAffinityDb::FindOrInsertAttachment(0, " +
                                          std::to_string(child) + ") - Invalid argument",
                                      "TesmoBridgeAffinityDb::FindOrInsertAttachment(" +
                                          std::to_string(parent) + ", 0) - Invalid argument"}));
}

// These attachments link files directly, without models, and run from source to target: after
// (sheet, target) is stored, (target, sheet) is still not found.
TEST_F(AffinityOperationsTest, NonSpatialFileAttachments) {
  const int64_t sheet = m_db->InsertFile(Doc(u"C:\\p\\sheet.plx"), true);
  const int64_t target = m_db->InsertFile(Doc(u"C:\\p\\plan.plx"), false);
  EXPECT_EQ(m_db->FindNonSpatialFileAttachment(sheet, target), KovraneStatus::ERROR);
  EXPECT_EQ(m_db->FindOrInsertNonSpatialFileAttachment(sheet, target), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindOrInsertNonSpatialFileAttachment(sheet, target), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindNonSpatialFileAttachment(sheet, target), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindNonSpatialFileAttachment(target, sheet), KovraneStatus::ERROR);
  EXPECT_EQ(LoggedCount(), 0u);
  // The plain insertion reports a repeated pair as an error and logs it, while
  // FindOrInsertNonSpatialFileAttachment above accepted the repetition silently.
  EXPECT_EQ(m_db->InsertNonSpatialFileAttachment(sheet, target), KovraneStatus::ERROR);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            std::vector<std::string>{"InsertNonSpatialFileAttachment Insert Step failed with 813"});
  EXPECT_EQ(Saved("select Source, Target from NonSpatialFileAttachment"),
            std::vector<std::string>{std::to_string(sheet) + "|" + std::to_string(target)});
}

// Arguments are checked before anything is written. After that the first level and JSON recorded
// for a file and bridge win: later calls with other values log the difference and still return
// success.
TEST_F(AffinityOperationsTest, FindOrInsertAffinityChecksAndKeepsTheFirstRecord) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t bridge = m_db->InsertBridge("B");
  // These are levels outside the accepted range. The tests store levels from 0 to 5, so 6 and -1
  // lie just beyond both ends.
  for (const int level : {6, -1}) {
    EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, level, nullptr), KovraneStatus::ERROR);
  }
  EXPECT_EQ(m_db->FindOrInsertAffinity(0, bridge, 3, nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, 0, 3, nullptr), KovraneStatus::ERROR);
  const std::string f = std::to_string(file), b = std::to_string(bridge);
  EXPECT_EQ(
      Logged(NativeLogging::ERROR),
      (std::vector<std::string>{
          "TesmoBridgeAffinityDb::FindOrInsertAffinity(" + f + ", " + b + ", 6) - Invalid argument",
          "TesmoBridgeAffinityDb::FindOrInsertAffinity(" + f + ", " + b +
              ", -1) - Invalid argument",
          "TesmoBridgeAffinityDb::FindOrInsertAffinity(0, " + b + ", 3) - Invalid argument",
          "TesmoBridgeAffinityDb::FindOrInsertAffinity(" + f + ", 0, 3) - Invalid argument"}));
  EXPECT_TRUE(Saved("select * from Affinity").empty());
  ClearLog();

  Json::Value params;
  params["mode"] = "fast";
  // Level 0 is a valid level, although 0 is not a valid id.
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 0, &params), KovraneStatus::SUCCESS);
  // The same JSON is passed so that the level alone differs; the call after the next ClearLog does
  // the reverse, with level 0 again and no JSON.
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 4, &params), KovraneStatus::SUCCESS);
  EXPECT_EQ(Logged(NativeLogging::WARNING),
            std::vector<std::string>{
                "TesmoBridgeAffinityDb::FindOrInsertAffinity(" + f + ", " + b +
                ") - previously recorded an affinity of 0 but now seeing an affinity of 4. "
                "The previously recorded affinity will be retained."});
  EXPECT_FALSE(Provider()->messages.back().narrow);  // the warning is wide text
  ClearLog();
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 0, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(
      Logged(NativeLogging::ERROR),
      std::vector<std::string>{"Already recorded with JsonData={\n\t\"mode\" : \"fast\"\n}\n. "
                               "Rejected attempt to update to null\n."});
  EXPECT_EQ(Saved("select Level, JsonData from Affinity"),
            std::vector<std::string>{"0|{\"mode\":\"fast\"}"});

  // -7 is no level that could be stored, so reading 0 afterwards shows that the call really wrote
  // the result.
  TesmoBridgeAffinityLevel level = -7;
  Utf8String text;
  EXPECT_EQ(m_db->FindAffinity(&level, &text, file, bridge), KovraneStatus::SUCCESS);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(text, "{\"mode\":\"fast\"}");
  EXPECT_EQ(m_db->FindAffinity(&level, nullptr, file, bridge + 1), KovraneStatus::ERROR);
}

// A null pointer is stored as SQL NULL and a JSON null value as empty text. typeof is selected
// because it shows this storage difference directly.
TEST_F(AffinityOperationsTest, InsertAffinityStoresNullOrText) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t b1 = m_db->InsertBridge("B1");
  const int64_t b2 = m_db->InsertBridge("B2");
  const Json::Value null;
  EXPECT_EQ(m_db->InsertAffinity(file, b1, 2, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->InsertAffinity(file, b2, 2, &null), KovraneStatus::SUCCESS);
  EXPECT_EQ(Saved("select Bridge, typeof(JsonData), JsonData from Affinity order by Bridge"),
            (std::vector<std::string>{std::to_string(b1) + "|null|<null>",
                                      std::to_string(b2) + "|text|"}));
  // Both read as "no JSON" and agree with a missing value.
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, b1, 2, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, b2, 2, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(LoggedCount(), 0u);

  // The same file, bridge and level can't be stored twice through the plain insertion. Another
  // level for the same file and bridge is accepted, as the test of competing affinities relies on.
  EXPECT_EQ(m_db->InsertAffinity(file, b1, 2, nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(
      Logged(NativeLogging::ERROR),
      std::vector<std::string>{"TesmoBridgeAffinityDb::InsertAffinity(" + std::to_string(file) +
                               ", " + std::to_string(b1) + ", 2) - failed with error 813"});
}

// Connector JSON holding bytes that are not UTF-8 is never stored altered: text of it does not
// parse (and is recorded as such text is), a value of it is stored as null JSON; recording it
// again agrees or says what differs.
TEST_F(AffinityOperationsTest, JsonThatIsNotUtf8IsNeverStoredAltered) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  // The bytes sit in a bare string, in a member name and in a member value, so both keys and
  // values are covered.
  struct Case {
    const char* text;
  } texts[] = {{"\"\xff\""}, {"{\"\xe9t\xe9\":1}"}, {"{\"k\":\"caf\xe9\"}"}};
  int n = 0;
  for (const Case& c : texts) {
    SCOPED_TRACE(c.text);
    // A bridge of its own gives each text a separate affinity row, so the cases can't agree or
    // clash with one another.
    const int64_t bridge = m_db->InsertBridge(Utf8String("T" + std::to_string(n++)));
    // As a connector records what it read: twice, the text parsed each time.
    for (int round = 0; round < 2; ++round) {
      const Json::Value params = TesmoBridgeJson::ParseJson(Utf8String(c.text));
      EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 3, &params), KovraneStatus::SUCCESS);
    }
    EXPECT_EQ(LoggedCount(), 0u);
    Utf8String stored = "unset";
    EXPECT_EQ(m_db->FindAffinity(nullptr, &stored, file, bridge), KovraneStatus::SUCCESS);
    EXPECT_EQ(stored, "");
  }

  // A value built with such text.
  Json::Value latin(Json::objectValue);
  // Setting the text directly bypasses ParseJson, so the bad byte is first noticed when the value
  // is to be stored. The call still succeeds, with null JSON in place of the value and an error
  // line.
  latin["k"] = "caf\xe9";
  const int64_t bridge = m_db->InsertBridge("V");
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 2, &latin), KovraneStatus::SUCCESS);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            std::vector<std::string>{
                "JsonData holding text that is not UTF-8 is no JSON; stored as null"});
  EXPECT_EQ(Saved("select JsonData from Affinity where Bridge=" + std::to_string(bridge)),
            std::vector<std::string>{""});
  ClearLog();
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 2, &latin), KovraneStatus::SUCCESS);
  std::vector<std::string> errors = Logged(NativeLogging::ERROR);
  // The recorded value is now null while the caller passes the object again, so they differ and a
  // second line explains how. The size is asserted first because errors[1] is read next.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1],
            "Recorded and rejected JsonData differ (null against an object of 1 member).");

  // Values that print alike: the rejection says what differs.
  Json::Value one(Json::objectValue);
  one["k"] = 1;
  Json::Value unsignedOne(Json::objectValue);
  // JsonCpp treats a signed and an unsigned 1 as different types and so as unequal, yet both print
  // as 1. The rejection alone would show two identical texts, hence the extra line naming the
  // types.
  unsignedOne["k"] = Json::UInt(1);
  const int64_t other = m_db->InsertBridge("U");
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, other, 2, &one), KovraneStatus::SUCCESS);
  ClearLog();
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, other, 2, &unsignedOne), KovraneStatus::SUCCESS);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            (std::vector<std::string>{"Already recorded with JsonData={\n\t\"k\" : 1\n}\n. "
                                      "Rejected attempt to update to {\n\t\"k\" : 1\n}\n.",
                                      "Recorded and rejected JsonData differ (at \"k\": integer 1 "
                                      "against unsigned integer 1)."}));
}

// The lookup goes from the model to its file and from there to the affinity of the named bridge,
// whose JSON text it returns. Case is ignored in the bridge name, and an unknown bridge or model
// gives empty text.
TEST_F(AffinityOperationsTest, BridgeParmsOfTheFileThatHoldsTheModel) {
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t model = m_db->InsertModel(file, "m", Transform(), "", nullptr);
  const int64_t bridge = m_db->InsertBridge("Conv");
  Json::Value params;
  params["z"] = true;
  params["a"] = 1.5;
  ASSERT_EQ(m_db->InsertAffinity(file, bridge, 5, &params), KovraneStatus::SUCCESS);
  EXPECT_EQ(m_db->GetBridgeParms("CONV", static_cast<uint64_t>(model)), "{\"a\":1.5,\"z\":true}");
  EXPECT_EQ(m_db->GetBridgeParms("Other", static_cast<uint64_t>(model)), "");
  EXPECT_EQ(m_db->GetBridgeParms("Conv", 999), "");
}

// ComputeAssignments calls back once per file with the bridge of the highest level.
// FindDuplicateAffinities reports the bridges that share one level for the same file. On an empty
// database neither calls back.
TEST_F(AffinityOperationsTest, AssignmentsAndDuplicates) {
  std::vector<std::string> calls;
  auto record = [&calls](const KvFileName& file, const Utf8String& bridge,
                         TesmoBridgeAffinityLevel level) {
    calls.push_back(file.GetNameUtf8() + "|" + bridge + "|" + std::to_string(level));
  };
  m_db->ComputeAssignments(record);
  EXPECT_TRUE(calls.empty());
  m_db->FindDuplicateAffinities(
      [&calls](int64_t, TesmoBridgeAffinityLevel, const std::vector<int64_t>&) {
        calls.push_back("duplicate");
      });
  EXPECT_TRUE(calls.empty());

  const int64_t a = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t b = m_db->InsertFile(Doc(u"C:\\p\\b.plx"), false);
  const int64_t x = m_db->InsertBridge("X"), y = m_db->InsertBridge("Y"),
                z = m_db->InsertBridge("Z");
  m_db->InsertAffinity(a, x, 2, nullptr);
  m_db->InsertAffinity(a, y, 4, nullptr);
  m_db->InsertAffinity(a, z, 2, nullptr);
  m_db->InsertAffinity(b, x, 3, nullptr);
  m_db->ComputeAssignments(record);
  // File a has levels X=2, Y=4 and Z=2, so Y wins; file b has just X=3.
  EXPECT_EQ(calls, (std::vector<std::string>{"C:\\p\\a.plx|Y|4", "C:\\p\\b.plx|X|3"}));

  std::vector<std::tuple<int64_t, int, std::vector<int64_t>>> duplicates;
  m_db->FindDuplicateAffinities(
      [&](int64_t file, TesmoBridgeAffinityLevel level, const std::vector<int64_t>& ids) {
        duplicates.emplace_back(file, level, ids);
      });
  ASSERT_EQ(duplicates.size(), 1u);
  // X and Z tie at level 2 for file a and are reported, although neither would be assigned. Levels
  // held by a single bridge, such as Y=4, are left out.
  EXPECT_EQ(duplicates[0], std::make_tuple(a, 2, std::vector<int64_t>{x, z}));
}

// An affinity competes when another bridge holds the same file at the same level as the given
// bridge. Those rows are deleted, and the given bridge's own rows stay.
TEST_F(AffinityOperationsTest, DeleteCompetingAffinities) {
  const int64_t a = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t b = m_db->InsertFile(Doc(u"C:\\p\\b.plx"), false);
  const int64_t own = m_db->InsertBridge("Own"), other = m_db->InsertBridge("Other"),
                third = m_db->InsertBridge("Third"), idle = m_db->InsertBridge("Idle");
  m_db->InsertAffinity(a, own, 3, nullptr);
  m_db->InsertAffinity(b, own, 1, nullptr);
  m_db->InsertAffinity(a, other, 3, nullptr);  // competes
  m_db->InsertAffinity(a, other, 4, nullptr);  // same file, other level
  m_db->InsertAffinity(b, other, 3, nullptr);  // other file at that level
  m_db->InsertAffinity(b, third, 1, nullptr);  // competes
  const std::string all = "select File, Bridge, Level from Affinity order by File, Bridge, Level";
  const std::vector<std::string> before = Saved(all);

  // A bridge without affinities has nothing to compete with, so no row may go.
  m_db->DeleteCompetingAffinities(idle);
  EXPECT_EQ(Saved(all), before);

  m_db->DeleteCompetingAffinities(own);
  const auto row = [](int64_t f, int64_t br, int level) {
    return std::to_string(f) + "|" + std::to_string(br) + "|" + std::to_string(level);
  };
  // Own holds (a, 3) and (b, 1), which removes Other at (a, 3) and Third at (b, 1). Other keeps
  // (a, 4) and (b, 3), since file and level must both match.
  EXPECT_EQ(Saved(all), (std::vector<std::string>{row(a, own, 3), row(a, other, 4), row(b, own, 1),
                                                  row(b, other, 3)}));
  EXPECT_EQ(LoggedCount(), 0u);
}

// Despite the name, the query starts at the parents: it takes the attachments whose parent model
// lies in the given file and reports the files that hold the child models.
TEST_F(AffinityOperationsTest, QueryAttachmentsToFileNamesEachFileOnceInIdOrder) {
  const int64_t a = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t b = m_db->InsertFile(Doc(u"C:\\p\\b.plx"), false);
  const int64_t c = m_db->InsertFile(Doc(u"C:\\p\\c.plx"), false);
  const int64_t a1 = m_db->InsertModel(a, "1", Transform(), "", nullptr);
  const int64_t a2 = m_db->InsertModel(a, "2", Transform(), "", nullptr);
  const int64_t b1 = m_db->InsertModel(b, "1", Transform(), "", nullptr);
  const int64_t b2 = m_db->InsertModel(b, "2", Transform(), "", nullptr);
  const int64_t c1 = m_db->InsertModel(c, "1", Transform(), "", nullptr);
  // Inserted so that the rows do not come in file order.
  m_db->InsertAttachment(a1, c1, "c", nullptr);
  m_db->InsertAttachment(a2, b2, "b2", nullptr);
  m_db->InsertAttachment(a1, b1, "b1", nullptr);
  m_db->InsertAttachment(a1, a2, "self", nullptr);
  m_db->InsertAttachment(b1, c1, "not of a", nullptr);

  std::vector<int64_t> files;
  m_db->QueryAttachmentsToFile(a, [&files](int64_t id) { files.push_back(id); });
  // The children c1, b2, b1 and a2 lie in files c, b, b and a, which gives a, b, c without
  // repetition. File a is included because one of its models is attached to another of its own.
  EXPECT_EQ(files, (std::vector<int64_t>{a, b, c}));
  files.clear();
  // No model of c is a parent, so c reports nothing although it is the target of two attachments.
  m_db->QueryAttachmentsToFile(c, [&files](int64_t id) { files.push_back(id); });
  EXPECT_TRUE(files.empty());
}

TEST_F(AffinityOperationsTest, BindFailuresAreLogged) {
  // Text longer than the connection allows cannot be bound.
  sqlite3_limit(m_db->GetDb().GetSqlDb(), SQLITE_LIMIT_LENGTH, 64);
  const Utf8String longText(100, 'x');
  KvFileName longName;
  longName.SetNameUtf8(("C:\\" + longText).c_str());
  Json::Value longJson(longText);
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t model = m_db->InsertModel(file, "m", Transform(), "", nullptr);

  struct Case {
    const char* message;
    std::function<bool()> failed;
  } cases[] = {
      {"FindFile Bind failed with 12", [&] { return m_db->FindFile(longName) == 0; }},
      {"InsertFile failed with 12", [&] { return m_db->InsertFile(longName, false) == 0; }},
      {"FindBridge Bind failed with 12", [&] { return m_db->FindBridge(longText) == 0; }},
      {"InsertBridge failed with 12", [&] { return m_db->InsertBridge(longText) == 0; }},
      {"FindModel Bind failed with 12",
       [&] { return m_db->FindModel(nullptr, file, longText, nullptr) == 0; }},
      {"InsertModel Bind failed with 12",
       [&] { return m_db->InsertModel(file, longText, Transform(), "", nullptr) == 0; }},
      {"InsertAttachment Bind failed with 12",
       [&] {
         return m_db->InsertAttachment(model, model, longText, nullptr) == KovraneStatus::ERROR;
       }},
      {"InsertAffinity Bind failed with 12",
       [&] { return m_db->InsertAffinity(file, 1, 1, &longJson) == KovraneStatus::ERROR; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clearing before each case lets the comparison below demand exactly one error line, free of
    // leftovers from the case before.
    ClearLog();
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(Logged(NativeLogging::ERROR), std::vector<std::string>{c.message});
  }
}

// An id is handed out only if the row could also be saved. With COMMIT denied the insertions
// return 0 and log the failure, so a caller never holds an id of an unsaved row.
TEST_F(AffinityOperationsTest, AnInsertionWhoseSaveFailsGivesNoId) {
  InjectedFaults::Enable();
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  ASSERT_NE(file, 0);
  // The fault applies to connections opened from now on.
  m_db = nullptr;
  // File a was committed through the first connection, so its id is still valid for InsertModel
  // below.
  m_db = TesmoBridgeAffinityDb::Open(Path("a.db"));
  ASSERT_TRUE(m_db);
  // Set after Open, so that opening the database is not itself subject to the denied COMMIT.
  InjectedFaults::DenyCommit() = true;

  EXPECT_EQ(m_db->InsertFile(Doc(u"C:\\p\\b.plx"), false), 0);
  EXPECT_EQ(m_db->InsertBridge("B"), 0);
  EXPECT_EQ(m_db->InsertModel(file, "m", Transform(), "", nullptr), 0);
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            (std::vector<std::string>{"InsertFile failed with 17", "InsertBridge failed with 17",
                                      "InsertModel failed with 17"}));
}

// With tables gone, the calls that need them must fail in an orderly way: error results or empty
// text, no callbacks, and a logged line for the statement that could not be prepared.
TEST_F(AffinityOperationsTest, MissingTablesAreLoggedFailures) {
  // The database is released before a separate connection changes its schema, then opened again on
  // the changed file. Open accepts the file without these tables.
  m_db = nullptr;
  Sql("a.db", "drop table Affinity; drop table Attachment; drop table RootModel");
  m_db = TesmoBridgeAffinityDb::Open(Path("a.db"));
  ASSERT_TRUE(m_db);
  const int64_t file = m_db->InsertFile(Doc(u"C:\\p\\a.plx"), false);
  const int64_t bridge = m_db->InsertBridge("B");
  const int64_t model = m_db->InsertModel(file, "m", Transform(), "", nullptr);
  ASSERT_NE(model, 0);
  ClearLog();

  int calls = 0;
  EXPECT_EQ(m_db->FindOrInsertAffinity(file, bridge, 3, nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(m_db->FindOrInsertAttachment(model, model, "n", nullptr), KovraneStatus::ERROR);
  EXPECT_EQ(m_db->GetBridgeParms("B", static_cast<uint64_t>(model)), "");
  // Without RootModel the lookup still falls back to the first model of the file, while setting a
  // root has no such way out and returns an error.
  EXPECT_EQ(m_db->GetRootModelForFile(file), model);
  EXPECT_EQ(m_db->SetRootModelForFile(file, model), KV_SQLITE_ERROR);
  m_db->ComputeAssignments(
      [&calls](const KvFileName&, const Utf8String&, TesmoBridgeAffinityLevel) { ++calls; });
  m_db->FindDuplicateAffinities(
      [&calls](int64_t, TesmoBridgeAffinityLevel, const std::vector<int64_t>&) { ++calls; });
  m_db->DeleteCompetingAffinities(bridge);
  m_db->QueryAttachmentsToFile(file, [&calls](int64_t) { ++calls; });
  // One counter serves the three queries that report through callbacks, so a call from any of them
  // would show here.
  EXPECT_EQ(calls, 0);
  const std::vector<std::string> errors = Logged(NativeLogging::ERROR);
  EXPECT_FALSE(errors.empty());
  for (const std::string& line : errors)
    EXPECT_NE(line.find(" - cannot prepare ["), std::string::npos) << line;
}

}  // namespace
