// Web and Azure blob accounts and their data sources. Web accounts address an object as the
// prefix path joined with the object URL ("https://host/base" + "dir/file.bin"); Azure accounts
// as "https://<identifier>.<blob endpoint domain>/<container/object, percent-encoded>" with the
// query text of the session's key-remap function.
#pragma once

#include <memory>
#include <string>

#include <kovrane/base/strings.h>
#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/data_source_cached.h>
#include <kovrane/data_sources/export.h>
#include <kovrane/data_sources/transfer_pool.h>

// Internal: the option set of the library's own libcurl transfers. Hosts neither make nor pass
// one; only the accounts' own transfers (setCommonOptions) use it.
namespace kv_curl {
class Options;
}

class STREVALO_EXPORT DataSourceAccountCURL : public DataSourceAccountCached {
 public:
  DataSourceAccountCURL(const std::u16string& accountName, const std::u16string& identifier,
                        const std::u16string& key);
  ~DataSourceAccountCURL() override;

  // Status_Error_Account_Invalid for an empty name.
  DataSourceStatus setAccount(const std::u16string& accountName, const std::u16string& identifier,
                              const std::u16string& key) override;
  std::shared_ptr<DataSource> makeDataSource(std::shared_ptr<DataSourceAccount> self,
                                             const DataSourceSession& session) override;
  // Drops the reference it was given: Status_OK, Status_Error for an empty pointer.
  DataSourceStatus destroyDataSource(std::shared_ptr<DataSource> dataSource) override;

  // Data-source transfers: the data source's full URL (DataSourceLocator::getURL) handed to the
  // URL-level transfers below.
  DataSourceStatus uploadDataSource(DataSource& dataSource) override;
  DataSourceStatus downloadDataSource(DataSource& dataSource) override;
  uint64_t getDataSourceSize(DataSource& dataSource) override;
  // Reads the range into the caller's window and advances its size by the bytes that arrived.
  DataSourceStatus downloadRange(DataSource& dataSource, DataSourceRange& range) override;
  DataSourceStatus downloadRanges(DataSource& dataSource,
                                  std::vector<DataSourceRange>& ranges) override;
  DataSourceStatus downloadBlob(DataSource& dataSource, std::shared_ptr<DataSourceBuffer> buffer,
                                std::shared_ptr<CURLHandle> handle) override;
  DataSourceStatus uploadBlob(DataSource& dataSource, std::shared_ptr<DataSourceBuffer> buffer,
                              std::shared_ptr<CURLHandle> handle) override;

  // URL-level transfers over libcurl, on the calling thread.
  // GET of the whole object, appended to the buffer's bytes (nothing is kept on failure). A web
  // answer must be "1.1 200 OK" with a Content-Length, and its body no longer than that length
  // (decoded, no longer than getMaxDecodedSize); other URLs ("file:") are inflated when they
  // hold a zlib stream.
  DataSourceStatus downloadBlobSync(const DataSourceURL& url,
                                    std::shared_ptr<DataSourceBuffer> buffer,
                                    const DataSourceSession& session,
                                    std::shared_ptr<CURLHandle> handle) override;
  // All ranges at once on one multi handle. Each answer must be 206 with the asked
  // Content-Range (or 200 with the whole object when that is what was asked); anything else
  // fails the call with Status_Error_Download and leaves that window untouched.
  DataSourceStatus downloadBlobsSync(const DataSourceURL& url, std::vector<DataSourceRange>& ranges,
                                     const DataSourceSession& session) override;
  // The size from a HEAD answered 200; all bits set when it is unknown or the answer is not 200.
  uint64_t getSize(const DataSourceURL& url, const DataSourceSession& session) override;
  // PUT of the buffer's bytes; the bytes are dropped once the server took them (2xx).
  DataSourceStatus uploadBlobSync(const DataSourceURL& url,
                                  std::shared_ptr<DataSourceBuffer> buffer,
                                  std::shared_ptr<CURLHandle> handle) override;
  // The same with `name` as the file name of the Content-Disposition line.
  DataSourceStatus uploadFileSync(const DataSourceURL& url, const std::u16string& name,
                                  std::shared_ptr<DataSourceBuffer> buffer,
                                  std::shared_ptr<CURLHandle> handle) override;

  // The proxy of every transfer, and its credentials when user and password are both set.
  void setProxy(const Utf8String& user, const Utf8String& password, const Utf8String& proxyUrl);
  // The certificate-authority bundle file that server certificates are verified against.
  void setCertificateAuthoritiesUrl(const Utf8String& file);

  // The most bytes a whole-object download keeps once decoded, for every account of the process:
  // a web answer's body after its Content-Encoding (the transfer fails past it, keeping
  // nothing), a "file:" object after inflating (past it the object stays as stored). A zlib
  // stream grows up to about 1032 times; no object of the system is larger than the 32-bit
  // counts of its files allow.
  static constexpr uint64_t kDefaultMaxDecodedSize = uint64_t{4} << 30;
  static void setMaxDecodedSize(uint64_t bytes);
  static uint64_t getMaxDecodedSize();

  const Utf8String& getProxyUrl() const { return m_proxyUrl; }
  const Utf8String& getCertificateAuthoritiesFile() const { return m_caFile; }

 protected:
  DataSourceAccountCURL(const std::u16string& serviceName, const std::u16string& accountName,
                        const std::u16string& identifier, const std::u16string& key);

  // Internal. The common options of every transfer: HTTP/1.1, time-out, TLS 1.2 at least with
  // verification, the CA file and the proxy (none, not even from the environment, when unset).
  // A refused option stays in `options`, and the transfer does not run (it is logged).
  kv_curl::Options& setCommonOptions(kv_curl::Options& options, const std::string& url);
  // The PUT of both uploads; `operation` names the caller in the log.
  DataSourceStatus upload(const char* operation, const DataSourceURL& url,
                          const std::string& fileName, uint64_t size,
                          std::shared_ptr<DataSourceBuffer> buffer,
                          std::shared_ptr<CURLHandle> handle);

  Utf8String m_proxyUser;
  Utf8String m_proxyPassword;
  Utf8String m_proxyUrl;
  Utf8String m_caFile;
};

class STREVALO_EXPORT DataSourceAccountAzureCURL : public DataSourceAccountCURL {
 public:
  DataSourceAccountAzureCURL(const std::u16string& accountName, const std::u16string& identifier,
                             const std::u16string& key);

  // Status_Error_Account_Invalid for an empty name or identifier.
  DataSourceStatus setAccount(const std::u16string& accountName, const std::u16string& identifier,
                              const std::u16string& key) override;

  // Reads go to the blob URL of the url ("container/object") and the session.
  DataSourceStatus downloadBlobSync(const DataSourceURL& url,
                                    std::shared_ptr<DataSourceBuffer> buffer,
                                    const DataSourceSession& session,
                                    std::shared_ptr<CURLHandle> handle) override;
  DataSourceStatus downloadBlobsSync(const DataSourceURL& url, std::vector<DataSourceRange>& ranges,
                                     const DataSourceSession& session) override;
  uint64_t getSize(const DataSourceURL& url, const DataSourceSession& session) override;
  // Blob storage is read only here: uploads answer Status_Error_Not_Supported and send nothing
  // (a data source that is not buffered or not opened for writing: Status_Error, as on the web).
  DataSourceStatus uploadDataSource(DataSource& dataSource) override;
  DataSourceStatus uploadBlobSync(const DataSourceURL& url,
                                  std::shared_ptr<DataSourceBuffer> buffer,
                                  std::shared_ptr<CURLHandle> handle) override;
  DataSourceStatus uploadFileSync(const DataSourceURL& url, const std::u16string& name,
                                  std::shared_ptr<DataSourceBuffer> buffer,
                                  std::shared_ptr<CURLHandle> handle) override;

  // "https://" identifier "." domain "/" the percent-encoded UTF-8 url, then "?" and the
  // key-remap function's query when it gives one (called once per call).
  DataSourceURL makeBlobURL(const DataSourceURL& url, const DataSourceSession& session) const;

  // The blob endpoint domain of every Azure account of the process ("host" or "host:port");
  // a storage account's blob host is "<identifier>.<domain>".
  static void setBlobEndpointDomain(const std::u16string& domain);
  static std::u16string getBlobEndpointDomain();
};

class STREVALO_EXPORT DataSourceCURL : public DataSourceCloud {
 public:
  DataSourceCURL(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  // Opens a normalised copy of the URL (backslashes become "/", ".." segments resolved). A name
  // that could still leave the account's root (object_names.h) is refused with
  // Status_Error_Open, and the data source is then open on nothing (no object URL, mode None).
  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override;
  // Range reads go to the account and bypass the cache; Status_Error without an account.
  DataSourceStatus readRange(DataSourceRange& range) override;
  DataSourceStatus readRanges(std::vector<DataSourceRange>& ranges) override;
  // The object's size from the server; 0 without an account.
  uint64_t getSize() override;
};
