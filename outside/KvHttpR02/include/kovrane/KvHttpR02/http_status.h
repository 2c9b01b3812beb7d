// Status values of the web-client library: the HTTP status of an answer, the transport result of
// a request and the class of an HTTP status.
#pragma once

#include <cstdint>

namespace Http {

// The HTTP status code of an answer; None (0) when no answer arrived. Any code the server sends
// is carried, named or not.
enum class HttpStatus : uint32_t {
  None = 0,
  Continue = 100,
  OK = 200,
  Created = 201,
  Accepted = 202,
  NoContent = 204,
  MovedPermanently = 301,
  Found = 302,
  NotModified = 304,
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  Conflict = 409,
  PreconditionFailed = 412,
  TooManyRequests = 429,
  InternalServerError = 500,
  BadGateway = 502,
  ServiceUnavailable = 503,
  GatewayTimeout = 504,
};

// How the transfer itself went. OK (1) means an answer was received, whatever its HTTP status.
enum class ConnectionStatus : uint32_t {
  None = 0,  // no request was sent
  OK = 1,
  Canceled = 2,
  CouldNotConnect = 3,  // name not resolved, connection refused, unsupported or refused URL
  ConnectionLost =
      4,  // the connection broke during the exchange, or the answer's length is unclear
  Timeout = 5,
  CertificateError = 6,  // the server's certificate was not accepted, or TLS could not be set up
  UnknownError = 7,
};

// The class of an HTTP status: its hundreds digit, Unknown for codes outside 100 to 599.
enum class HttpStatusType : uint32_t {
  Unknown = 0,
  Informational = 1,
  Success = 2,
  Redirection = 3,
  ClientError = 4,
  ServerError = 5,
};

struct HttpStatusHelper {
  static HttpStatusType GetType(HttpStatus status);
  // The standard reason phrase ("Not Found"), or empty text for a code without one.
  static const char* GetReasonPhrase(HttpStatus status);
};

}  // namespace Http
