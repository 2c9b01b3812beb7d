/*
 * Builds the error text for failed answers: ReadHttpErrorMessage draws a reason from the body, and
 * FormatHttpErrorText puts the connection or HTTP status before a message.
 */
#include <kovrane/SorvelClient/response.h>

#include <kovrane/SorvelClient/records.h>
#include "json_text.h"

namespace SorvelClient {

Utf8String FormatHttpErrorText(const Http::Response& httpResponse, const Utf8String& message) {
  const Utf8String status = Http::Response::ToStatusString(httpResponse.GetConnectionStatus(),
                                                           httpResponse.GetHttpStatus());
  return Utf8PrintfString("HttpStatus: %s, %s", status.c_str(), message.c_str());
}

Utf8String ReadHttpErrorMessage(const Http::Response& httpResponse) {
  // Decided before the body is read, so a 401 gives the same text whether or not its body is JSON.
  if (httpResponse.GetHttpStatus() == Http::HttpStatus::Unauthorized)
    return Utf8String("Unauthorized");
  Json::Value body;
  Utf8String holder;
  const JsonRead read = ReadJson(BodyText(httpResponse, holder),
                                 JsonPick::Members({{"errorMessage", JsonPick::Scalar()}}), body);
  if (read == JsonRead::OutOfMemory) return Utf8String(kOutOfMemory);
  if (read != JsonRead::Read) return Utf8String("Error parsing JSON response body.");
  const Utf8String message =
      body.isObject() ? JsonMemberText(JsonMember(body, "errorMessage")) : Utf8String();
  // A missing, empty or numeric message ends here, as does valid JSON that is not an object.
  return message.empty() ? Utf8String("Unknown Error") : message;
}

}  // namespace SorvelClient
