// Response<T>: the result of every operation of the client: success, an error text, the answer of
// the web request (a default one when no request was sent) and, on success, the value.
#pragma once

#include <utility>

#include <kovrane/KvHttpR02/http_message.h>
#include <kovrane/SorvelClient/export.h>
#include <kovrane/base/strings.h>

namespace SorvelClient {

class SORVEL_CLIENT_EXPORT ResponseBase {
 public:
  bool IsSuccess() const { return m_success; }
  // Empty on success.
  const Utf8String& GetError() const { return m_error; }
  const Http::Response& GetHttpResponse() const { return m_httpResponse; }

 protected:
  ResponseBase() = default;
  ResponseBase(bool success, Utf8String error, Http::Response httpResponse)
      : m_success(success), m_error(std::move(error)), m_httpResponse(std::move(httpResponse)) {}

 private:
  bool m_success = false;
  Utf8String m_error;
  Http::Response m_httpResponse;
};

template <typename T>
class SORVEL_CLIENT_EXPORT Response : public ResponseBase {
 public:
  // A failure with no error text.
  Response() = default;

  static Response Success(Http::Response httpResponse, T value) {
    return Response(true, Utf8String(), std::move(httpResponse), std::move(value));
  }
  static Response Failure(Utf8String error, Http::Response httpResponse = Http::Response()) {
    return Response(false, std::move(error), std::move(httpResponse), T());
  }

  // Empty (a default T) on failure.
  const T& GetValue() const { return m_value; }
  T& GetValue() { return m_value; }

 private:
  Response(bool success, Utf8String error, Http::Response httpResponse, T value)
      : ResponseBase(success, std::move(error), std::move(httpResponse)),
        m_value(std::move(value)) {}

  T m_value = T();
};

template <>
class SORVEL_CLIENT_EXPORT Response<void> : public ResponseBase {
 public:
  Response() = default;

  static Response Success(Http::Response httpResponse) {
    return Response(true, Utf8String(), std::move(httpResponse));
  }
  static Response Failure(Utf8String error, Http::Response httpResponse = Http::Response()) {
    return Response(false, std::move(error), std::move(httpResponse));
  }

 private:
  Response(bool success, Utf8String error, Http::Response httpResponse)
      : ResponseBase(success, std::move(error), std::move(httpResponse)) {}
};

// "HttpStatus: <status description>, <message>".
SORVEL_CLIENT_EXPORT Utf8String FormatHttpErrorText(const Http::Response& httpResponse,
                                                    const Utf8String& message);
// The message of a failed answer: "Unauthorized" for 401, else the text of the "errorMessage"
// member of a JSON object body, "Unknown Error" when there is none, "Error parsing JSON response
// body." when the body is no JSON.
SORVEL_CLIENT_EXPORT Utf8String ReadHttpErrorMessage(const Http::Response& httpResponse);

template <typename T>
Response<T> ResponseWithError(const Http::Response& httpResponse, const Utf8String& message) {
  return Response<T>::Failure(FormatHttpErrorText(httpResponse, message), httpResponse);
}

template <typename T>
Response<T> ResponseFromHttpError(const Http::Response& httpResponse) {
  return ResponseWithError<T>(httpResponse, ReadHttpErrorMessage(httpResponse));
}

}  // namespace SorvelClient
