// data_client: a host program of StrevaloR02.dll. It writes and reads back an object of a local
// file account whose prefix is a POSIX folder, reads a web object and uploads a copy of it.
//   data_client <folder> <web base URL> <web object> <upload object>
// Prints what it read; exit code 0 when every step succeeded, 1 otherwise.
//
// The program defines, and exports (ENABLE_EXPORTS), functions under names that the library once
// used inside itself; they fail every call. The library keeps using its own.
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <kovrane/base/strings.h>
#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/data_source_manager.h>

size_t headerCallback(char*, size_t, size_t, void*) { return 0; }
size_t writeToBufferCallback(char*, size_t, size_t, void*) { return 0; }
size_t readFromBufferCallback(char*, size_t, size_t, void*) { return 0; }
bool IsResponseOK(const std::map<std::string, std::string>&) { return false; }

namespace {

std::u16string Wide(const char* text) { return WString(text, KovraneCharEncoding::Utf8); }

bool Check(bool ok, const char* step, DataSourceStatus status = DataSourceStatus()) {
  if (!ok) std::fprintf(stderr, "data_client: %s failed (status %u)\n", step, status.getCode());
  return ok;
}

std::string Text(const std::shared_ptr<DataSourceBuffer>& buffer) {
  return std::string(buffer->getBuffer()->begin(), buffer->getBuffer()->end());
}

// Writes `bytes` to the object and reads it back; true when the bytes came back.
bool WriteAndRead(DataSource& source, const std::u16string& object, const std::string& bytes) {
  auto out = std::make_shared<DataSourceBuffer>();
  out->getBuffer()->assign(bytes.begin(), bytes.end());
  DataSourceStatus status = source.open(DataSourceURL(object), DataSourceMode::Write);
  if (!Check(status.isOK(), "open for writing", status)) return false;
  status = source.write(out);
  source.close();
  if (!Check(status.isOK(), "write", status)) return false;

  auto in = std::make_shared<DataSourceBuffer>();
  status = source.open(DataSourceURL(object), DataSourceMode::Read);
  if (!Check(status.isOK(), "open for reading", status)) return false;
  status = source.read(in);
  source.close();
  return Check(status.isOK(), "read", status) && Check(Text(in) == bytes, "reading back the bytes");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: data_client <folder> <web base URL> <web object> <upload object>\n");
    return 2;
  }
  DataSourceManager& manager = DataSourceManager::Get();

  // A local file account on a POSIX folder.
  std::shared_ptr<DataSourceAccount> files =
      manager.getService(u"DataSourceServiceFile")->getOrCreateAccount(u"local", u"", u"");
  if (!Check(files != nullptr, "the file account")) return 1;
  files->setPrefixPath(DataSourceURL(Wide(argv[1])));
  std::shared_ptr<DataSource> local =
      files->getOrCreateDataSource(u"local-ds", DataSourceSession(u"s"));
  if (!Check(local != nullptr, "the local data source")) return 1;
  if (!WriteAndRead(*local, u"plant/pumps.plx", "pumps\n")) return 1;
  std::printf("local: plant/pumps.plx\n");

  // A web account: one object read, a copy of it uploaded.
  auto web = std::dynamic_pointer_cast<DataSourceAccountCURL>(
      manager.getService(u"DataSourceServiceCURL")->getOrCreateAccount(u"web", u"", u""));
  if (!Check(web != nullptr, "the web account")) return 1;
  web->setPrefixPath(DataSourceURL(Wide(argv[2])));
  std::shared_ptr<DataSource> remote =
      web->getOrCreateDataSource(u"web-ds", DataSourceSession(u"s"));
  if (!Check(remote != nullptr, "the web data source")) return 1;
  auto read = std::make_shared<DataSourceBuffer>();
  DataSourceStatus status = remote->open(DataSourceURL(Wide(argv[3])), DataSourceMode::Read);
  if (status.isOK()) status = remote->read(read);
  remote->close();
  if (!Check(status.isOK(), "the web read", status)) return 1;
  std::printf("web: %s\n", Text(read).c_str());

  status = remote->open(DataSourceURL(Wide(argv[4])), DataSourceMode::Write);
  if (status.isOK()) status = remote->write(read);
  remote->close();
  if (!Check(status.isOK(), "the upload", status)) return 1;
  std::printf("uploaded: %s\n", argv[4]);

  DataSourceManager::Shutdown();
  return 0;
}
