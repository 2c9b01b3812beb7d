// SorvelClientR02.dll: one record of the Sorvel web service.
//   sorvel_example <host[:port]> <certificate authority file> <record id>
#include <cstdio>

#include <kovrane/KvHttpR02/http_client.h>
#include <kovrane/SorvelClient/client.h>

// Hands out the same fixed token at each call, with the "Bearer " scheme already in the text.
class Token : public SorvelClient::ITokenProvider {
  Utf8String GetToken() override { return "Bearer plant-viewer"; }
};

int main(int argc, char** argv) {
  // The argument count is tested first, so argv[1] is read only when present; a refused host also
  // ends with 2.
  if (argc != 4 || !SorvelClient::ServiceSettings::SetHost(argv[1])) return 2;
  Http::HttpSettings::SetCertificateAuthorityFile(WString(argv[2], KovraneCharEncoding::Utf8));
  auto client = SorvelClient::Client::CreateClient(new Token(), "PlantViewer/1.0", 0);
  const auto got = client->Get(argv[3], nullptr);
  // A success without a record is treated as a failure too, because the lines below dereference
  // the value.
  if (!got.IsSuccess() || !got.GetValue()) {
    std::fprintf(stderr, "%s\n", got.GetError().c_str());
    return 1;
  }
  std::printf("record %s: %s\n", got.GetValue()->GetId().c_str(),
              got.GetValue()->GetName().c_str());
  return 0;
}
