// StrevaloR02.dll: a file of a local folder read whole.  file_example <folder> <file in it>
#include <cstdio>
#include <memory>

#include <kovrane/base/strings.h>
#include <kovrane/data_sources/data_source_manager.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceFile")
                     ->getOrCreateAccount(u"local", u"", u"");
  // The folder becomes the account's prefix, so the name opened below is relative to it.
  account->setPrefixPath(DataSourceURL(WString(argv[1], KovraneCharEncoding::Utf8)));
  auto source = account->getOrCreateDataSource(u"plant", DataSourceSession(u"s"));
  auto bytes = std::make_shared<DataSourceBuffer>();
  DataSourceStatus status = source->open(DataSourceURL(WString(argv[2], KovraneCharEncoding::Utf8)),
                                         DataSourceMode::Read);
  // Reading only after a good open keeps the first failure in `status`. When the open fails, the
  // buffer is never filled, and the line below still prints its size with the status code.
  if (status.isOK()) status = source->read(bytes);
  source->close();
  std::printf("%s: %zu bytes (status %u)\n", argv[2], bytes->getBuffer()->size(), status.getCode());
  DataSourceManager::Shutdown();
  // Exit code 1 means the open or the read failed; 2 is kept for wrong arguments.
  return status.isOK() ? 0 : 1;
}
