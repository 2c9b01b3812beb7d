/*
 * Turns calls on Client into HTTPS requests to the record service and the JSON answers back into
 * Response values. An operation builds its URL from the server URL fixed at construction, gets a
 * request with its headers from CreateRequest, blocks in PerformAndWait, compares the status with
 * the one it expects and only then reads the body. Bodies are read through a JsonPick that names
 * the parts to keep, so ReadRecord, ReadPageOf and AskForContainerUrl each describe first what
 * they look up afterwards. The service host is process-wide state behind a mutex and is copied
 * into a client when it is made, so it has to be set before that.
 */
#include <kovrane/SorvelClient/client.h>

#include <initializer_list>
#include <new>

#include <kovrane/SorvelClient/container_client.h>
#include <kovrane/base/string_utilities.h>
#include "json_text.h"
#include "requests.h"

namespace SorvelClient {

namespace {

// Stands in for a null or empty repository, and is the fixed repository of Delete, Associate and
// Dissociate. BuildPageUrl also compares against it to decide on the "project" parameter.
constexpr const char* kDefaultRepository = "Server";
constexpr const char* kParseError = "Error parsing JSON response body.";

KvPlainMutex g_settingsMutex;
Utf8String g_serviceHost KV_GUARDED_BY(g_settingsMutex) = "sorvel.kovrane.net";

bool IsHostName(const char* host) {
  if (host == nullptr || *host == 0) return false;
  const char* p = host;
  for (; *p != 0 && *p != ':'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return false;
  }
  // The loop also stops at once when the text begins with ":", which would leave a port without a
  // host.
  if (p == host) return false;
  if (*p == 0) return true;
  // Steps over the ":" first, so that port marks the first digit and p - port is the digit count
  // at the end: 4 for ":8080", 0 for a bare ":".
  const char* port = ++p;
  for (; *p != 0; ++p)
    if (*p < '0' || *p > '9') return false;
  return p != port && p - port <= 5;
}

// Reads the answer's body keeping what `pick` asks for: empty text, else the message of the
// failure.
const char* ReadBody(const Http::Response& answer, const JsonPick& pick, Json::Value& body) {
  Utf8String holder;
  switch (ReadJson(BodyText(answer, holder), pick, body)) {
    case JsonRead::Read:
      return "";
    case JsonRead::OutOfMemory:
      return kOutOfMemory;
    case JsonRead::NotJson:
      break;
  }
  return kParseError;
}

// The failure of an answer whose body could not be read: "Out of memory." as anywhere else it
// runs out, else the problem after the answer's status.
template <typename T>
Response<T> BodyFailure(const Http::Response& answer, const char* problem) {
  // Compares pointers, not texts: ReadBody hands back kOutOfMemory itself, and a copy of the same
  // words would not match here.
  if (problem == kOutOfMemory) return Response<T>::Failure(kOutOfMemory, answer);
  return ResponseWithError<T>(answer, problem);
}

// The answer of an operation that reads a record: the record at `path` in the body when the
// status is the expected one. The path names members; an empty name stands for element 0.
Response<SorvelPtr> ReadRecord(const Http::Response& answer, Http::HttpStatus expected,
                               std::initializer_list<const char*> path) {
  // The status is judged before the body is parsed with the record pick, because a failed answer
  // has another form, which ResponseFromHttpError reads for its message.
  if (answer.GetHttpStatus() != expected) return ResponseFromHttpError<SorvelPtr>(answer);
  JsonPick pick = PropertiesPick(true);
  // Builds the pick from the inside out, hence the reverse walk. For {"instances", "",
  // "properties"} the record's pick is wrapped in member "properties", then in a list limited to 1
  // element, then in member "instances".
  for (auto name = std::rbegin(path); name != std::rend(path); ++name) {
    pick = **name == 0 ? JsonPick::Elements(std::move(pick), 1)
                       : JsonPick::Members({{*name, std::move(pick)}});
  }
  Json::Value body;
  if (const char* problem = ReadBody(answer, pick, body); *problem != 0)
    return BodyFailure<SorvelPtr>(answer, problem);
  // Walks the same path forwards over what was kept. A missing step yields a null value instead of
  // an error, and the steps after it stay null.
  const Json::Value* value = &body;
  for (const char* name : path)
    value = *name == 0 ? &JsonElement(*value, 0) : &JsonMember(*value, name);
  // A body without the record, or a record without "Id", still gives a success whose pointer is
  // empty, so callers must test the value as well as IsSuccess.
  return Response<SorvelPtr>::Success(answer, Sorvel::FromJson(*value));
}

// For operations whose answer carries nothing to read: the status alone decides, and the body
// stays available in the HTTP response.
Response<void> Expect(const Http::Response& answer, Http::HttpStatus expected) {
  if (answer.GetHttpStatus() != expected) return ResponseFromHttpError<void>(answer);
  return Response<void>::Success(answer);
}

// The checks of a record before it is sent; empty text when it may be sent.
Utf8String CheckRecord(const Utf8String* classification, const AcquisitionInfo* acquisition,
                       const GeoExtent* footprint) {
  // A null pointer means that no classification is sent, as in a patch that leaves it out. Create
  // always passes one, so an empty classification is refused there.
  if (classification != nullptr && !IsValidClassification(*classification))
    return "Invalid Classification. Valid values are [Undefined, Imagery, Model, Pinned, Terrain].";
  Utf8String message;
  // Validate writes its reason into message. The checks run in a fixed order and the first problem
  // found is the one reported.
  if (acquisition != nullptr && !acquisition->Validate(message)) return message;
  if (footprint != nullptr && !footprint->IsValid()) return "Invalid Extent. Please check input.";
  return Utf8String();
}

// Each instance becomes its record as soon as it is read, so that a page holds its records and
// never the tree of its answer.
template <typename T>
Response<PageResult<T>> ReadPageOf(const Client& client, const Utf8String& url) {
  const Http::Response answer = PerformAndWait(client.CreateRequest(url, "GET"));
  if (answer.GetHttpStatus() != Http::HttpStatus::OK)
    return ResponseFromHttpError<PageResult<T>>(answer);
  // Chooses both sides together: the properties the pick keeps and the record type built from
  // them. They have to agree, or a full record would be built from a short set of properties.
  constexpr bool kFull = std::is_same_v<T, SorvelPtr>;
  PageResult<T> page;
  // The callbacks hold page by reference and fill it while the body is being read, so page is
  // declared before the pick and must outlive the ReadBody call.
  const JsonPick pick = JsonPick::Members(
      {{"instances", JsonPick::EachElement(
                         JsonPick::Members({{"properties", PropertiesPick(kFull)}}),
                         [&page] { page.clear(); },  // "instances" named again: its last value
                         [&page](Json::Value& instance) {
                           // An instance without "properties" or "Id" adds an empty pointer rather
                           // than being skipped, so the page has one entry for each instance
                           // handed over, and users of a page must expect null entries.
                           const Json::Value& properties = JsonMember(instance, "properties");
                           if constexpr (kFull)
                             page.push_back(Sorvel::FromJson(properties));
                           else
                             page.push_back(SorvelBase::FromJson(properties));
                         })}});
  Json::Value body;
  // When reading fails partway, the records gathered so far are dropped: the failure carries a
  // default page, not a partial one.
  if (const char* problem = ReadBody(answer, pick, body); *problem != 0)
    return BodyFailure<PageResult<T>>(answer, problem);
  return Response<PageResult<T>>::Success(answer, std::move(page));
}

}  // namespace

// Percent-encodes each byte that is not a letter, a digit, "-", ".", "_" or "~", so that an id or
// repository stays one path segment whatever it holds. "a b/c" becomes "a%20b%2Fc". Encoding goes
// by bytes, so a multi-byte UTF-8 character gives several escapes. Text that is already encoded is
// encoded again, "%" becoming "%25", so call it once per value.
Utf8String EncodeUnreserved(const Utf8String& text) {
  static const char kHex[] = "0123456789ABCDEF";
  Utf8String out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHex. As unsigned it gives 12 and 3, written "%C3".
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  // "." and ".." alone are dot segments, which URL normalisation would resolve against the path
  // before them; encoded they stay one segment of their own.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

// Blocks the calling thread until the request has ended; GetResult is asked only after Wait.
Http::Response PerformAndWait(const Http::Request& request) {
  Http::HttpResponseTaskPtr task = request.Perform();
  task->Wait();
  return task->GetResult();
}

Utf8String RepositoryOrDefault(const char* repository) {
  return repository != nullptr && *repository != 0 ? Utf8String(repository)
                                                   : Utf8String(kDefaultRepository);
}

// A refused host leaves the previous one in force. An accepted one reaches only clients made
// afterwards, since a client works out its server URL in its constructor.
bool ServiceSettings::SetHost(const char* host) {
  if (!IsHostName(host)) return false;
  KvPlainLock lock(g_settingsMutex);
  g_serviceHost = host;
  return true;
}

// Returns a copy made while the lock is held; a reference would let the caller read the text while
// SetHost replaces it.
Utf8String ServiceSettings::GetHost() {
  KvPlainLock lock(g_settingsMutex);
  return g_serviceHost;
}

// Environment 102 puts "qa-" before the host, 103 puts "dev-", and any other number uses the host
// as it is. The result ends in "--" without a slash because callers append the encoded repository
// directly, giving "K7RBXqPlugin--Server" for the default.
Utf8String GetServerUrl(int environment) {
  const char* prefix = environment == 102 ? "qa-" : environment == 103 ? "dev-" : "";
  return Utf8String("https://") + prefix + ServiceSettings::GetHost() +
         "/v2.4/Repositories/K7RBXqPlugin--";
}

Utf8String GetSortFieldName(SortField field) {
  static const char* const kNames[] = {"Name",
                                       "Type",
                                       "Dataset",
                                       "Group",
                                       "Size",
                                       "ModifiedTimestamp",
                                       "LastAccessedTimestamp",
                                       "CreatedTimestamp"};
  // The enumerator's value is the index into kNames, so the order of the names must follow the
  // values of SortField. Only 0 to 7 are looked up; any other value gives empty text instead of
  // reading past the table.
  const int32_t index = static_cast<int32_t>(field);
  return index >= 0 && index < 8 ? Utf8String(kNames[index]) : Utf8String();
}

// Returns null both for a missing token provider and when memory runs out, so callers have to test
// the result.
RefCountedPtr<Client> Client::CreateClient(RefCountedPtr<ITokenProvider> tokenProvider,
                                           Utf8String userAgent, int environment) {
  if (!tokenProvider) return nullptr;
  try {
    return RefCountedPtr<Client>(
        new Client(std::move(tokenProvider), std::move(userAgent), environment));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The server URL is computed from the parameter, not from m_environment, so it does not depend on
// the order in which the members are initialised.
Client::Client(RefCountedPtr<ITokenProvider> tokenProvider, Utf8String userAgent, int environment)
    : m_tokenProvider(std::move(tokenProvider)),
      m_httpClient(nullptr, nullptr),
      m_environment(environment),
      m_userAgent(std::move(userAgent)),
      m_serverUrl(GetServerUrl(environment)) {}

Http::Request Client::CreateRequest(const Utf8String& url, const Utf8String& method) const {
  Http::Request request = m_httpClient.CreateRequest(url, method);
  request.GetHeaders().SetValue("Content-Type", "application/json");
  request.GetHeaders().SetValue("User-Agent", m_userAgent);
  // The token is asked for anew with each request, so a long-lived client sends whatever the
  // provider gives at that moment.
  request.GetHeaders().SetValue("Authorization",
                                m_tokenProvider ? m_tokenProvider->GetToken() : Utf8String());
  return request;
}

Response<SorvelPtr> Client::Get(const Utf8String& id, const char* repository) const {
  return Guarded([&]() -> Response<SorvelPtr> {
    // With a null repository and the id "a/b" the path after the server URL is
    // "Server/K7RB/Sorvel/a%2Fb". The empty name in the path below takes the first instance of the
    // list.
    const Utf8String url = m_serverUrl + EncodeUnreserved(RepositoryOrDefault(repository)) +
                           "/K7RB/Sorvel/" + EncodeUnreserved(id);
    const Http::Response answer = PerformAndWait(CreateRequest(url, "GET"));
    return ReadRecord(answer, Http::HttpStatus::OK, {"instances", "", "properties"});
  });
}

Response<SorvelPtr> Client::Create(const SorvelCreate& record) const {
  return Guarded([&]() -> Response<SorvelPtr> {
    const Utf8String problem =
        CheckRecord(&record.classification, record.acquisition.get(), record.footprint.get());
    // A record that fails the checks is never sent, so this failure holds a default HTTP response
    // and no status of the service.
    if (!problem.empty()) return Response<SorvelPtr>::Failure(problem);
    // No id goes into the URL: the record's id, when it has one, travels in the body. Success is
    // Created here, where Patch expects OK.
    const Utf8String url = m_serverUrl +
                           EncodeUnreserved(RepositoryOrDefault(record.repository.c_str())) +
                           "/K7RB/Sorvel/";
    Http::Request request = CreateRequest(url, "POST");
    request.SetRequestBody(Http::HttpStringBody::Create(record.ToJson()));
    const Http::Response answer = PerformAndWait(request);
    return ReadRecord(answer, Http::HttpStatus::Created,
                      {"changedInstance", "instanceAfterChange", "properties"});
  });
}

Response<SorvelPtr> Client::Patch(const Utf8String& id, const char* repository,
                                  const SorvelPatch& patch) const {
  return Guarded([&]() -> Response<SorvelPtr> {
    // Points into the caller's patch, or is null when the classification is left out, which makes
    // CheckRecord skip that check.
    const Utf8String* classification =
        patch.classification.IsNull() ? nullptr : &patch.classification.GetValue();
    const Utf8String problem =
        CheckRecord(classification, patch.acquisition.get(), patch.footprint.get());
    if (!problem.empty()) return Response<SorvelPtr>::Failure(problem);
    // Sent as a POST like Create; the id at the end of the URL is what addresses an existing
    // record, and the body is made for the same id.
    const Utf8String url = m_serverUrl + EncodeUnreserved(RepositoryOrDefault(repository)) +
                           "/K7RB/Sorvel/" + EncodeUnreserved(id);
    Http::Request request = CreateRequest(url, "POST");
    request.SetRequestBody(Http::HttpStringBody::Create(patch.ToJson(id)));
    const Http::Response answer = PerformAndWait(request);
    return ReadRecord(answer, Http::HttpStatus::OK,
                      {"changedInstance", "instanceAfterChange", "properties"});
  });
}

Response<void> Client::Delete(const Utf8String& id) const {
  return Guarded([&]() -> Response<void> {
    // Takes no repository: the record is addressed in the default one.
    const Utf8String url =
        m_serverUrl + kDefaultRepository + "/K7RB/Sorvel/" + EncodeUnreserved(id);
    return Expect(PerformAndWait(CreateRequest(url, "DELETE")), Http::HttpStatus::OK);
  });
}

Response<void> Client::Associate(const Utf8String& id, const Utf8String& projectId) const {
  return Guarded([&]() -> Response<void> {
    const Utf8String url = m_serverUrl + kDefaultRepository + "/K7RB/SorvelRelationship/";
    // Written by hand: the members go in this order, not in the byte order of their names.
    const Utf8String body =
        "{\"instance\":{\"className\":\"SorvelRelationship\",\"schemaName\":\"K7RB\","
        "\"properties\":{\"RelatedId\":" +
        QuoteJsonString(projectId) +
        ",\"RelationType\":\"QUELTIX-Project\",\"SorvelId\":" + QuoteJsonString(id) + "}}}";
    Http::Request request = CreateRequest(url, "POST");
    request.SetRequestBody(Http::HttpStringBody::Create(body));
    return Expect(PerformAndWait(request), Http::HttpStatus::Created);
  });
}

Response<void> Client::Dissociate(const Utf8String& id, const Utf8String& projectId) const {
  return Guarded([&]() -> Response<void> {
    // Names the relationship by both ids in one path segment, record first: "r1" and "p1" give
    // "r1~2Fp1". A plain "/" between them would make two segments.
    const Utf8String url = m_serverUrl + kDefaultRepository + "/K7RB/SorvelRelationship/" +
                           EncodeUnreserved(id) + "~2F" + EncodeUnreserved(projectId);
    return Expect(PerformAndWait(CreateRequest(url, "DELETE")), Http::HttpStatus::OK);
  });
}

// The new object keeps a counted reference to this client, so the client must itself be held by a
// RefCountedPtr, as CreateClient returns it, and lives at least as long as the container client. A
// null repository is stored as empty text and becomes the default when the URL is asked for.
RefCountedPtr<ContainerClient> Client::CreateContainerClient(const Utf8String& id,
                                                             const char* repository,
                                                             BlobAccessType access) {
  try {
    return RefCountedPtr<ContainerClient>(
        new ContainerClient(id, Utf8String(repository != nullptr ? repository : ""), access,
                            RefCountedPtr<Client>(this)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Response<Utf8String> Client::RequestContainerUrl(const Utf8String& id, const Utf8String& repository,
                                                 BlobAccessType access) const {
  return Guarded([&]() -> Response<Utf8String> {
    return AskForContainerUrl(*this, id, repository, access, nullptr);
  });
}

Response<Utf8String> AskForContainerUrl(const Client& client, const Utf8String& id,
                                        const Utf8String& repository, BlobAccessType access,
                                        bool* lacksUrl) {
  // Cleared first, so a bad status or an unreadable body leaves it false. It turns true only when
  // a body was read and gave no URL text: a missing "Url" does so with a failure, an empty one
  // with a success.
  if (lacksUrl != nullptr) *lacksUrl = false;
  const char* permission = access == BlobAccessType::Read ? "Read" : "Write";
  const Utf8String url = client.GetServerBaseUrl() +
                         EncodeUnreserved(RepositoryOrDefault(repository.c_str())) +
                         "/K7RB/Sorvel/" + EncodeUnreserved(id) +
                         "/FileAccess.FileAccessKey?$filter=Permissions+eq+'" + permission +
                         "'&api.singleurlperinstance=true";
  const Http::Response answer = PerformAndWait(client.CreateRequest(url, "GET"));
  if (answer.GetHttpStatus() != Http::HttpStatus::OK)
    return ResponseFromHttpError<Utf8String>(answer);
  // Keeps one scalar, the "Url" of the first instance. The lookups below follow the same path, so
  // the two have to be changed together.
  const JsonPick pick = JsonPick::Members(
      {{"instances",
        JsonPick::Elements(
            JsonPick::Members({{"properties", JsonPick::Members({{"Url", JsonPick::Scalar()}})}}),
            1)}});
  Json::Value body;
  if (const char* problem = ReadBody(answer, pick, body); *problem != 0)
    return BodyFailure<Utf8String>(answer, problem);
  const Json::Value& properties =
      JsonMember(JsonElement(JsonMember(body, "instances"), 0), "properties");
  const Json::Value& urlMember = JsonMember(properties, "Url");
  // An answer that names no URL grants nothing: a failure. Neither it nor an empty URL text (a
  // success) is kept, or it would stand for the whole lifetime of its kind.
  const bool named = urlMember.isString() || urlMember.isBool();
  Utf8String containerUrl = JsonMemberText(urlMember);
  if (lacksUrl != nullptr) *lacksUrl = containerUrl.empty();
  if (!named) return ResponseWithError<Utf8String>(answer, kParseError);
  return Response<Utf8String>::Success(answer, std::move(containerUrl));
}

// The iterator receives a counted reference to this client, so the client has to be owned by a
// RefCountedPtr here too.
SorvelIterator<SorvelBasePtr> Client::CreateIterator(const char* projectId, uint16_t pageSize,
                                                     std::shared_ptr<QueryOptions> options) {
  return SorvelIterator<SorvelBasePtr>(Utf8String(projectId), pageSize, std::move(options),
                                       RefCountedPtr<Client>(this));
}

SorvelIterator<SorvelPtr> Client::CreateDetailedIterator(const char* projectId, uint16_t pageSize,
                                                         std::shared_ptr<QueryOptions> options) {
  return SorvelIterator<SorvelPtr>(Utf8String(projectId), pageSize, std::move(options),
                                   RefCountedPtr<Client>(this));
}

// Builds the query that both page forms share. Project "P1", page size 100, skip 200, ascending by
// name and types "A" and "B" give
// "?$top=100&$skip=200&project=P1&$orderby=Name%20asc&$filter=Type+eq+'A'+or+Type+eq+'B'". Since
// "?$top=" is always there, callers can add further parameters with "&".
Utf8String Client::BuildPageUrl(const char* projectId, uint16_t pageSize, uint32_t skip,
                                const std::shared_ptr<QueryOptions>& options) const {
  const Utf8String repository = RepositoryOrDefault(projectId);
  Utf8String url =
      Utf8PrintfString("%s%s/K7RB/Sorvel?$top=%u", m_serverUrl.c_str(),
                       EncodeUnreserved(repository).c_str(), static_cast<unsigned>(pageSize));
  if (skip != 0) url += Utf8PrintfString("&$skip=%u", skip);
  // The project name serves as the repository in the path as well; the parameter is left out for
  // the default repository, including when projectId is null or empty.
  if (repository != kDefaultRepository) url += "&project=" + EncodeUnreserved(repository);
  if (options) {
    if (!options->IsSortFieldNull()) {
      const Utf8String name = GetSortFieldName(options->GetSortField());
      // These are printf formats, so "%%20" comes out as "%20", the space between field and
      // direction.
      url += Utf8PrintfString(
          options->IsDescending() ? "&$orderby=%s%%20desc" : "&$orderby=%s%%20asc", name.c_str());
    }
    const std::vector<Utf8String>& types = options->GetTypeFilter();
    if (!types.empty()) {
      url += "&$filter=";
      for (size_t i = 0; i < types.size(); ++i) {
        if (i != 0) url += "+or+";
        url += Utf8PrintfString("Type+eq+'%s'",
                                KvStringUtilities::UriEncode(types[i].c_str()).c_str());
      }
    }
  }
  return url;
}

Response<PageResult<SorvelBasePtr>> Client::GetPage(
    const char* projectId, uint16_t pageSize, uint32_t skip,
    const std::shared_ptr<QueryOptions>& options) const {
  return Guarded([&]() -> Response<PageResult<SorvelBasePtr>> {
    // Asks for just the three properties that SorvelBase reads; GetDetailedPage leaves this out to
    // receive the full records.
    return ReadPage(BuildPageUrl(projectId, pageSize, skip, options) + "&select=id,name,type");
  });
}

Response<PageResult<SorvelPtr>> Client::GetDetailedPage(
    const char* projectId, uint16_t pageSize, uint32_t skip,
    const std::shared_ptr<QueryOptions>& options) const {
  return Guarded([&]() -> Response<PageResult<SorvelPtr>> {
    return ReadDetailedPage(BuildPageUrl(projectId, pageSize, skip, options));
  });
}

// Takes a finished URL and sends it as it stands, so the caller is responsible for its encoding
// and for selecting the properties that the short records need.
Response<PageResult<SorvelBasePtr>> Client::ReadPage(const Utf8String& url) const {
  return Guarded([&]() -> Response<PageResult<SorvelBasePtr>> {
    return ReadPageOf<SorvelBasePtr>(*this, url);
  });
}

Response<PageResult<SorvelPtr>> Client::ReadDetailedPage(const Utf8String& url) const {
  return Guarded(
      [&]() -> Response<PageResult<SorvelPtr>> { return ReadPageOf<SorvelPtr>(*this, url); });
}

}  // namespace SorvelClient
