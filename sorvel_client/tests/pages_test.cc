/*
 * Checks how the client asks for pages of records and how its iterators walk a listing page by
 * page. The fixture's server plays back the answers added with Add, one to each request in order,
 * so a test scripts the answers first, calls the client, and then compares what Requests()
 * recorded. PageOf builds answer bodies, and Options the sort and filter settings. Brief pages
 * give SorvelBasePtr records and detailed pages SorvelPtr ones; an iterator makes the same page
 * requests and moves its skip forward until a short page or a failure ends it.
 */
#include <gtest/gtest.h>

#include <kovrane/SorvelClient/client.h>
#include "sorvel_fixture.h"

namespace {

using namespace SorvelClient;
using SorvelPageTest = sorvel_test::SorvelServerTest;

std::shared_ptr<QueryOptions> Options(std::optional<SortField> sort, bool descending,
                                      std::vector<Utf8String> types) {
  auto options = std::make_shared<QueryOptions>();
  // Without a sort field the descending flag is not passed on, so Options(std::nullopt, true, {})
  // gives a URL with no $orderby.
  if (sort) options->SetSortField(*sort, descending);
  options->SetTypeFilter(std::move(types));
  return options;
}

// A page answer with records named by their ids ("" for a record without "Id").
std::string PageOf(const std::vector<std::string>& ids) {
  std::string body = R"({"instances":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) body += ",";
    // An id goes into the JSON unescaped, so it must hold no quote or backslash. The id "a" gives
    // a record named "na".
    body += ids[i].empty() ? R"({"properties":{"Name":"nameless"}})"
                           : R"({"properties":{"Id":")" + ids[i] + R"(","Name":"n)" + ids[i] +
                                 R"(","Type":"Cloud","Dataset":"d"}})";
  }
  return body + "]}";
}

TEST_F(SorvelPageTest, PageUrls) {
  const std::string base = client->GetServerBaseUrl();
  // A null and an empty project both fall back to "Server" in the path and leave out the project
  // parameter; a given one appears in both places. Its slash becomes %2F, so that it stays one
  // path segment. The skip of 3000000000 is above the int32_t range and must not turn negative.
  const struct {
    const char* project;
    uint32_t skip;
    std::shared_ptr<QueryOptions> options;
    std::string url;
  } cases[] = {
      {nullptr, 0, nullptr, base + "Server/K7RB/Sorvel?$top=25"},
      {"", 50, nullptr, base + "Server/K7RB/Sorvel?$top=25&$skip=50"},
      {"p1", 0, nullptr, base + "p1/K7RB/Sorvel?$top=25&project=p1"},
      {"p 1/x", 3000000000u, nullptr,
       base + "p%201%2Fx/K7RB/Sorvel?$top=25&$skip=3000000000&project=p%201%2Fx"},
      {nullptr, 0, Options(SortField::Size, true, {"A", "B c"}),
       base + "Server/K7RB/"
              "Sorvel?$top=25&$orderby=Size%20desc&$filter=Type+eq+'A'+or+Type+eq+'B%20c'"},
      {nullptr, 0, Options(SortField::CreatedTimestamp, false, {}),
       base + "Server/K7RB/Sorvel?$top=25&$orderby=CreatedTimestamp%20asc"},
      {nullptr, 0, Options(std::nullopt, true, {}), base + "Server/K7RB/Sorvel?$top=25"},
      {nullptr, 0, Options(std::nullopt, false, {"a-b.c"}),
       base + "Server/K7RB/Sorvel?$top=25&$filter=Type+eq+'a%2Db%2Ec'"},
      {nullptr, 0, Options(static_cast<SortField>(8), false, {}),
       base + "Server/K7RB/Sorvel?$top=25&$orderby=%20asc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client->BuildPageUrl(c.project, 25, c.skip, c.options), c.url);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SorvelPageTest, ShortAndFullPages) {
  server.Add(200, PageOf({"a", "", "b"}));
  server.Add(200, PageOf({"c"}));
  server.Add(200, R"({"instances":[]})");
  server.Add(200, R"({"count":0})");

  // A record without an "Id" keeps its place as a null pointer, so the page has 3 entries and
  // callers must test each before use.
  const Response<PageResult<SorvelBasePtr>> page = client->GetPage(nullptr, 3, 0, nullptr);
  ASSERT_TRUE(page.IsSuccess()) << page.GetError();
  ASSERT_EQ(page.GetValue().size(), 3u);
  EXPECT_EQ(page.GetValue()[0]->GetId(), "a");
  EXPECT_EQ(page.GetValue()[0]->GetName(), "na");
  EXPECT_FALSE(page.GetValue()[1]);
  EXPECT_EQ(page.GetValue()[2]->GetType(), "Cloud");

  const Response<PageResult<SorvelPtr>> detailed = client->GetDetailedPage("p1", 3, 7, nullptr);
  ASSERT_TRUE(detailed.IsSuccess());
  ASSERT_EQ(detailed.GetValue().size(), 1u);
  EXPECT_EQ(detailed.GetValue()[0]->GetDataset(), "d");

  for (int i = 0; i < 2; ++i) {
    const Response<PageResult<SorvelBasePtr>> empty = client->GetPage(nullptr, 3, 0, nullptr);
    EXPECT_TRUE(empty.IsSuccess());
    EXPECT_TRUE(empty.GetValue().empty());
  }

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, Target("Server/K7RB/Sorvel?$top=3&select=id,name,type"));
  ExpectServiceHeaders(requests[0], 1);
  EXPECT_EQ(requests[1].target, Target("p1/K7RB/Sorvel?$top=3&$skip=7&project=p1"));
  ExpectServiceHeaders(requests[1], 2);
}

TEST_F(SorvelPageTest, PageErrors) {
  server.Add(404, R"({"errorMessage":"no project"})");
  server.Add(200, "[broken");
  EXPECT_EQ(client->GetPage("p1", 10, 0, nullptr).GetError(),
            "HttpStatus: 404 Not Found, no project");
  // Status 200 is not enough for success: the body must parse too. The error still names the
  // status, and the value is an empty page.
  const Response<PageResult<SorvelPtr>> broken = client->GetDetailedPage(nullptr, 10, 0, nullptr);
  EXPECT_FALSE(broken.IsSuccess());
  EXPECT_EQ(broken.GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.");
  EXPECT_TRUE(broken.GetValue().empty());
}

TEST_F(SorvelPageTest, IteratorStepsUntilAShortPage) {
  server.Add(200, PageOf({"a", "b"}));
  server.Add(200, PageOf({"c", ""}));
  server.Add(200, PageOf({"e"}));
  SorvelIterator<SorvelBasePtr> iterator = client->CreateIterator(nullptr, 2, nullptr);
  EXPECT_TRUE(iterator.IsSuccess());
  EXPECT_TRUE(iterator.HasMore());
  EXPECT_TRUE(server.Requests().empty());  // making it sends nothing

  std::vector<std::string> ids;
  // Pages of 2, 2 and 1 records are read at skips 0, 2 and 4. The null in the second page counts
  // as a record; were it left out, that page would look short and "e" would not be fetched.
  while (iterator.HasMore()) {
    const Response<PageResult<SorvelBasePtr>> page = iterator.ReadNext();
    ASSERT_TRUE(page.IsSuccess()) << page.GetError();
    for (const SorvelBasePtr& record : page.GetValue())
      ids.push_back(record ? record->GetId() : "-");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "-", "e"}));
  EXPECT_TRUE(iterator.IsSuccess());
  // The skip grows by the records received, 2 + 2 + 1, and not by the page size, which would give
  // 6.
  EXPECT_EQ(iterator.GetSkip(), 5u);
  EXPECT_EQ(iterator.ReadNext().GetError(), "No more items");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, Target("Server/K7RB/Sorvel?$top=2&select=id,name,type"));
  EXPECT_EQ(requests[1].target, Target("Server/K7RB/Sorvel?$top=2&$skip=2&select=id,name,type"));
  EXPECT_EQ(requests[2].target, Target("Server/K7RB/Sorvel?$top=2&$skip=4&select=id,name,type"));
}

TEST_F(SorvelPageTest, DetailedIteratorKeepsProjectAndOptionsAndStopsOnFailure) {
  server.Add(200, PageOf({"a"}));
  server.Add(200, R"({"instances":[]})");
  server.Add(500, R"({"errorMessage":"busy"})");
  auto options = Options(SortField::Name, false, {"Cloud"});
  SorvelIterator<SorvelPtr> iterator = client->CreateDetailedIterator("p1", 1, options);
  EXPECT_EQ(iterator.GetProjectId(), "p1");
  // This compares shared pointers, so the iterator must hold the caller's own options object and
  // not a copy.
  EXPECT_EQ(iterator.GetOptions(), options);
  const Response<PageResult<SorvelPtr>> first = iterator.ReadNext();
  ASSERT_TRUE(first.IsSuccess());
  EXPECT_EQ(first.GetValue()[0]->GetDataset(), "d");
  // With a page size of 1 a single record is a full page, so the iterator cannot know the listing
  // is over until the empty page arrives.
  EXPECT_TRUE(iterator.HasMore());
  const Response<PageResult<SorvelPtr>> empty = iterator.ReadNext();  // an empty page ends it
  EXPECT_TRUE(empty.IsSuccess());
  EXPECT_FALSE(iterator.HasMore());

  SorvelIterator<SorvelPtr> failing = client->CreateDetailedIterator(nullptr, 1, nullptr);
  EXPECT_EQ(failing.ReadNext().GetError(), "HttpStatus: 500 Internal Server Error, busy");
  EXPECT_FALSE(failing.IsSuccess());
  // The failure has ended the iterator, and this second call sends nothing: the server counts 3
  // requests in all.
  EXPECT_EQ(failing.ReadNext().GetError(), "No more items");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            Target("p1/K7RB/Sorvel?$top=1&project=p1&$orderby=Name%20asc&$filter=Type+eq+'Cloud'"));
  EXPECT_EQ(
      requests[1].target,
      Target(
          "p1/K7RB/Sorvel?$top=1&$skip=1&project=p1&$orderby=Name%20asc&$filter=Type+eq+'Cloud'"));
}

}  // namespace
