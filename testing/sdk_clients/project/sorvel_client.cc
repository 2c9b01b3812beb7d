// sorvel_client: a client program of SorvelClientR02.dll. It gets one record from the Sorvel web
// service at the host given and prints its name.
//   sorvel_client <host[:port]> <certificate authority file> <record id>
// Exit code 0 when the record came back, 1 otherwise.
#include <cstdio>

#include <kovrane/KvHttpR02/http_client.h>
#include <kovrane/SorvelClient/client.h>

namespace {

class FixedToken : public SorvelClient::ITokenProvider {
 public:
  Utf8String GetToken() override { return "Bearer sdk-client"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: sorvel_client <host[:port]> <certificate authority file> <record id>\n");
    return 2;
  }
  if (!SorvelClient::ServiceSettings::SetHost(argv[1])) {
    std::fprintf(stderr, "sorvel_client: bad host '%s'\n", argv[1]);
    return 2;
  }
  Http::HttpSettings::SetCertificateAuthorityFile(WString(argv[2], KovraneCharEncoding::Utf8));
  RefCountedPtr<SorvelClient::Client> client =
      SorvelClient::Client::CreateClient(new FixedToken(), "KmxViewer/1.0", 0);
  const SorvelClient::Response<SorvelClient::SorvelPtr> got = client->Get(argv[3], nullptr);
  if (!got.IsSuccess() || !got.GetValue()) {
    std::fprintf(stderr, "sorvel_client: %s\n", got.GetError().c_str());
    return 1;
  }
  std::printf("record %s: %s\n", got.GetValue()->GetId().c_str(),
              got.GetValue()->GetName().c_str());
  return 0;
}
