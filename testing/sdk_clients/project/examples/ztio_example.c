/* RMZWriterR02.dll from C: a line of points through both passes of the TZV exporter.
 *   ztio_example <output .tzv, an ASCII path> */
#include <stdio.h>

#include <kovrane/rmz_writer/ztio.h>

int main(int argc, char** argv) {
  char16_t path[1024] = {0};
  for (int i = 0; argc == 2 && argv[1][i] != '\0' && i < 1023; ++i)
    path[i] = (unsigned char)argv[1][i];
  if (argc != 2 || ztioSetExporterByExtension(u"tzv") == NULL) return 2;
  const uint8_t rgb[3] = {90, 160, 60};
  for (int pass = 1; pass <= ztioGetNumExporterPasses(); ++pass) {
    ztioSetPass(pass);
    if (ztioStartStreamW(path) != 1 || ztioAddCloud(4 | 8, u"fence", NULL, 0, 0) != 1) return 1;
    for (int i = 0; i < 5000; ++i) {
      const double xyz[3] = {i * 0.01, i * 0.005, 0};
      ztioAddPoint(xyz, rgb, 0, NULL, 0);
    }
    if (ztioEndStream() != 1) {
      fprintf(stderr, "%s\n", ztioGetLastErrorA());
      return 1;
    }
  }
  return ztioBuildRMZFile() == 1 ? 0 : 1;
}
